import type { GameSetup } from '../types';
import type { Panel } from '../stadium';
import { avatarOf, nameOf } from '../setup';
import { Knockout, Trophy } from './icons';

const LEGEND = 'GOOAAL!';

export function Celebration(props: { side: 'home' | 'away'; setup: GameSetup }) {
  const settings = props.side === 'home' ? props.setup.home_team : props.setup.away_team;
  return (
    <div class={`celebration celebration-${props.side}`} role="status">
      <div class="legend">
        {LEGEND.split('').map((letter, i) => (
          <span class="letter" key={i} style={`animation-delay:${i * 90}ms`}>
            {letter}
          </span>
        ))}
      </div>
      <div class="scorer">{nameOf(settings, props.side === 'home' ? 'HOME' : 'AWAY')}</div>
    </div>
  );
}

export function AlertModal(props: { title: string; text: string }) {
  return (
    <div class="modal-backdrop">
      <div class="modal alert" role="alertdialog" aria-labelledby="alert-title">
        <div class="spinner" aria-hidden="true" />
        <h2 id="alert-title" class="alert-title">
          {props.title}
        </h2>
        <p class="alert-text">{props.text}</p>
      </div>
    </div>
  );
}

export function FinalModal(props: { reason: string; panel: Panel; setup: GameSetup }) {
  const { reason, panel, setup } = props;
  const knockout = reason === 'KNOCKOUT';
  const winner = panel.home_score > panel.away_score ? 'home' : panel.away_score > panel.home_score ? 'away' : null;
  const side = (s: 'home' | 'away') => {
    const settings = s === 'home' ? setup.home_team : setup.away_team;
    const upper = s === 'home' ? 'HOME' : 'AWAY';
    return (
      <div class={`final-team final-${s}${winner === s ? ' winner' : ''}`}>
        {winner === s && <div class="winner-mark">Winner</div>}
        <img class="avatar" src={avatarOf(settings, upper)} alt="" />
        <div class="team-name">{nameOf(settings, upper)}</div>
        <div class="final-score">{s === 'home' ? panel.home_score : panel.away_score}</div>
      </div>
    );
  };
  return (
    <div class="modal-backdrop">
      <div class={`modal final${knockout ? ' knockout' : ''}`} role="dialog" aria-labelledby="final-title">
        {knockout ? <Knockout /> : <Trophy />}
        <h2 id="final-title" class="final-title">
          {knockout ? 'Knockout' : 'Final Scoreboard'}
        </h2>
        <div class="final-teams">
          {side('home')}
          <div class="final-versus">{winner ? '×' : 'Draw'}</div>
          {side('away')}
        </div>
        {!knockout && <div class="final-reason">{reason.replace(/_/g, ' ').toLowerCase()}</div>}
      </div>
    </div>
  );
}
