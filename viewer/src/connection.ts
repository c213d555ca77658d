// The connection part of the viewer's state: where the viewer stands with the
// event stream and the match setup.
//
//   any            stream opened, link to the match back  -> setting-up (asks for the setup)
//   setting-up     setup 200 with "up"                   -> listening
//   setting-up     setup 200 with "down"                 -> upstream-down
//   setting-up     setup failed                          -> broken
//   any            stream error                          -> connecting
//   any            link to the match lost                -> upstream-down
//
// One rule of our own: "link back" while the viewer is already setting up or
// listening changes nothing. The server repeats its last frame a second after
// every setup request; when that frame is itself "link back" (an idle match),
// following it would ask for the setup again, get the frame again a second
// later, and so on for as long as the match is idle.

export type ConnectionStatus = 'connecting' | 'setting-up' | 'listening' | 'upstream-down' | 'broken';

export type ConnectionEvent =
  | { type: 'stream-opened' }
  | { type: 'link-back' }
  | { type: 'setup-answer'; connectionState: 'up' | 'down' }
  | { type: 'setup-failed' }
  | { type: 'stream-error' }
  | { type: 'link-lost' };

export function nextConnectionStatus(status: ConnectionStatus, event: ConnectionEvent): ConnectionStatus {
  switch (event.type) {
    case 'stream-opened':
      return 'setting-up';
    case 'link-back':
      return status === 'listening' || status === 'setting-up' ? status : 'setting-up';
    case 'setup-answer':
      if (status !== 'setting-up') return status;
      return event.connectionState === 'up' ? 'listening' : 'upstream-down';
    case 'setup-failed':
      return status === 'setting-up' ? 'broken' : status;
    case 'stream-error':
      return 'connecting';
    case 'link-lost':
      return 'upstream-down';
  }
}
