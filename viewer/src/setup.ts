// The match setup as the viewer uses it: the default until the server's
// answer arrives, and the team colours as style variables.

import type { GameSetup, TeamColor, TeamSettings } from './types';

export const HOME_AVATAR = 'images/profile-team-home.jpg';
export const AWAY_AVATAR = 'images/profile-team-away.jpg';

export function defaultSetup(): GameSetup {
  return {
    dev_mode: false,
    listening_mode: 'TIMER',
    start_mode: 'WAIT',
    listening_duration: 50,
    game_duration: 6000,
    home_team: {
      name: 'Home',
      avatar: HOME_AVATAR,
      colors: { primary: { red: 240 }, secondary: { red: 255, green: 255, blue: 255 } },
    },
    away_team: {
      name: 'Away',
      avatar: AWAY_AVATAR,
      colors: { primary: { green: 200 }, secondary: { green: 240, blue: 240 } },
    },
  };
}

// "r,g,b" with missing components as 0.
export function colorValue(c: TeamColor | undefined): string {
  return `${c?.red ?? 0},${c?.green ?? 0},${c?.blue ?? 0}`;
}

export function teamStyleVariables(setup: GameSetup): Record<string, string> {
  return {
    '--team-home-color-primary': colorValue(setup.home_team?.colors?.primary),
    '--team-home-color-secondary': colorValue(setup.home_team?.colors?.secondary),
    '--team-away-color-primary': colorValue(setup.away_team?.colors?.primary),
    '--team-away-color-secondary': colorValue(setup.away_team?.colors?.secondary),
  };
}

// The picture shown for a team: its configured avatar, or the viewer's own
// picture when none is configured.
export function avatarOf(team: TeamSettings | undefined, side: 'HOME' | 'AWAY'): string {
  const a = team?.avatar?.trim();
  if (a) return a;
  return side === 'HOME' ? HOME_AVATAR : AWAY_AVATAR;
}

export function nameOf(team: TeamSettings | undefined, side: 'HOME' | 'AWAY'): string {
  return team?.name || (side === 'HOME' ? 'Home' : 'Away');
}
