// The bot client kit: everything a bot program needs.
//
//   client.h              Config, Client, NewClient: connect, join, play
//   bot.h                 Bot and RawBot: the handlers you write
//   snapshot_inspector.h  SnapshotInspector: lookups and order makers
//   orders.h              PlayerOrder: the orders of a turn
//   errors.h              the errors the kit returns
//   logger.h              Logger: where the kit's messages go
#pragma once

#include "botclient/bot.h"
#include "botclient/client.h"
#include "botclient/errors.h"
#include "botclient/logger.h"
#include "botclient/orders.h"
#include "botclient/snapshot_inspector.h"
