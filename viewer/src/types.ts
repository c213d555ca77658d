// The JSON the viewer receives: frames on the event stream (the game event in
// the frame form: every field written, enums by name) and the setup answer
// (defaults left out). Everything is optional here because the setup leaves
// defaults out and a frame may come from an older or newer server.

export type Side = 'HOME' | 'AWAY';

export interface Point {
  x?: number;
  y?: number;
}

export interface Vector {
  x?: number;
  y?: number;
}

export interface Velocity {
  direction?: Vector | null;
  speed?: number;
}

export interface Player {
  number?: number;
  position?: Point | null;
  velocity?: Velocity | null;
  team_side?: Side | number;
  init_position?: Point | null;
  is_jumping?: boolean;
}

export interface Team {
  players?: Player[];
  name?: string;
  score?: number;
  side?: Side | number;
}

export interface Ball {
  position?: Point | null;
  velocity?: Velocity | null;
  holder?: Player | null;
}

export interface ShotClock {
  team_side?: Side | number;
  remaining_turns?: number;
}

export type MatchState =
  | 'WAITING'
  | 'GET_READY'
  | 'LISTENING'
  | 'PLAYING'
  | 'SHIFTING'
  | 'THROW_IN'
  | 'CORNER_KICK'
  | 'PENALTY'
  | 'FAULT'
  | 'OVER';

export interface GameSnapshot {
  state?: MatchState | number;
  turn?: number;
  home_team?: Team | null;
  away_team?: Team | null;
  ball?: Ball | null;
  turns_ball_in_goal_zone?: number;
  shot_clock?: ShotClock | null;
}

export type EndingReason = 'TIME_IS_OVER' | 'WAITING_EXPIRED' | 'NO_ENOUGH_PLAYER' | 'EXTERNAL_REQUEST' | 'KNOCKOUT';

export interface GameEvent {
  game_snapshot?: GameSnapshot | null;
  new_player?: { player?: Player | null };
  lost_player?: { player?: Player | null };
  state_change?: { previous_state?: MatchState; new_state?: MatchState };
  goal?: { side?: Side | number };
  game_over?: { reason?: EndingReason | number; blame?: string | number };
  breakpoint?: { breakpoint?: string | number };
  debug_released?: Record<string, never>;
}

// The data of one frame on the event stream.
export interface UpdateData {
  game_event?: GameEvent | null;
  time_remaining?: string;
  shot_time?: string;
  debug_mode?: boolean;
  buffer_percentile?: number;
}

export interface TeamColor {
  red?: number;
  green?: number;
  blue?: number;
}

export interface TeamSettings {
  name?: string;
  avatar?: string;
  colors?: { primary?: TeamColor; secondary?: TeamColor };
}

export interface GameSetup {
  protocol_version?: string;
  dev_mode?: boolean;
  start_mode?: string | number;
  listening_mode?: string | number;
  listening_duration?: number;
  game_duration?: number;
  home_team?: TeamSettings;
  away_team?: TeamSettings;
}

// The answer of GET setup/<gameID>/<uuid>.
export interface SetupAnswer {
  game_setup?: GameSetup;
  connection_state?: 'up' | 'down';
  error?: string;
  // Only a replay sends it.
  replay?: ReplayInfo;
}

// What a replay's setup answer tells about the recorded match.
export interface ReplayInfo {
  first_turn: number;
  last_turn: number;
  goals: number[];
  kick_offs?: number[];
  game_over?: number | null;
  paused: boolean;
  speed: number;
}

// The answer of the replay routes.
export interface ReplayPosition {
  turn: number;
  paused: boolean;
  speed: number;
  finished: boolean;
  error?: string;
}

// The answer of the remote routes (plain form: enums as numbers, defaults left out).
export interface CommandAnswer {
  code?: number;
  game_snapshot?: GameSnapshot;
  details?: string;
}

// A side as written by the frame form ("HOME"/"AWAY") or the plain form (0/1,
// absent for HOME).
export function sideOf(value: Side | number | undefined | null): Side {
  return value === 'AWAY' || value === 1 ? 'AWAY' : 'HOME';
}
