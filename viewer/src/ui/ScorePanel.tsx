import type { GameSetup } from '../types';
import type { ConnectionStatus } from '../connection';
import type { Stadium } from '../stadium';
import { avatarOf, nameOf } from '../setup';

const STATUS_LABEL: Record<ConnectionStatus, string> = {
  connecting: 'connecting',
  'setting-up': 'setting up',
  listening: 'live',
  'upstream-down': 'no match',
  broken: 'error',
};

// `replay`: the match shown is a record played back, which is not live.
export function ScorePanel(props: { setup: GameSetup; stadium: Stadium; connection: ConnectionStatus; replay: boolean }) {
  const { setup, stadium, connection, replay } = props;
  const { panel, status, event_data } = stadium;
  const scoring = status === 'GOAL' && event_data.kind === 'goal' ? event_data.side : null;
  const team = (side: 'home' | 'away') => {
    const settings = side === 'home' ? setup.home_team : setup.away_team;
    const upper = side === 'home' ? 'HOME' : 'AWAY';
    const score = side === 'home' ? panel.home_score : panel.away_score;
    return (
      <div class={`team team-${side}`}>
        <img class="avatar" src={avatarOf(settings, upper)} alt="" />
        <span class="team-name">{nameOf(settings, upper)}</span>
        <span class={`score${scoring === side ? ' scored' : ''}`} data-side={side}>
          {score}
        </span>
      </div>
    );
  };
  return (
    <header class="score-panel">
      {team('home')}
      <div class="clocks">
        {status === 'BUFFERING' && event_data.kind === 'buffering' ? (
          <div class="buffering">Buffering {event_data.percent}%</div>
        ) : (
          <>
            <div class="time-remaining">{panel.time_remaining}</div>
            <div class="shot-clock">Shot clock: {panel.shot_time}</div>
          </>
        )}
        <div class={`link link-${connection}`}>
          {replay && connection === 'listening' ? 'replay' : STATUS_LABEL[connection]}
        </div>
      </div>
      {team('away')}
    </header>
  );
}
