import { useEffect, useRef, useState } from 'preact/hooks';
import type { ReplayState } from '../viewer';
import { keyAction, nextSpeed, percentOf, speedLabel, turnAt, type TimelineAction } from '../timeline';

// The replay's timeline under the field: the match's turns with its goals
// marked, the current turn, play/pause, steps, goal jumps and the speed.
// Dragging on the bar seeks (the turn under the pointer is shown while
// dragging; the seek happens when the pointer is released).
export function Timeline(props: {
  replay: ReplayState;
  turn: number;
  onAction: (action: TimelineAction) => void;
  onSeek: (turn: number) => void;
}) {
  const { info, paused, speed } = props.replay;
  const first = info.first_turn;
  const last = info.last_turn;
  const bar = useRef<HTMLDivElement | null>(null);
  const [dragging, setDragging] = useState<number | null>(null);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const target = e.target as HTMLElement | null;
      if (target && (target.tagName === 'INPUT' || target.tagName === 'TEXTAREA')) return;
      const action = keyAction(e.key);
      if (!action) return;
      e.preventDefault();
      props.onAction(action);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [props.onAction]);

  const turnOf = (e: PointerEvent) => {
    const rect = bar.current!.getBoundingClientRect();
    return turnAt(e.clientX - rect.left, rect.width, first, last);
  };
  const shown = dragging ?? props.turn;
  return (
    <nav class="timeline" aria-label="replay">
      <div class="timeline-buttons">
        <button class="goal-back" title="Previous goal (←)" onClick={() => props.onAction({ kind: 'goal', direction: -1 })}>
          «
        </button>
        <button class="step-back" title="One turn back (,)" onClick={() => props.onAction({ kind: 'step', direction: -1 })}>
          ◀
        </button>
        <button class={`play-pause ${paused ? 'paused' : 'playing'}`} title="Play or pause (space)"
          onClick={() => props.onAction({ kind: 'toggle' })}>
          {paused ? '▶' : '❚❚'}
        </button>
        <button class="step-forward" title="One turn forward (.)"
          onClick={() => props.onAction({ kind: 'step', direction: 1 })}>
          ▶
        </button>
        <button class="goal-forward" title="Next goal (→)" onClick={() => props.onAction({ kind: 'goal', direction: 1 })}>
          »
        </button>
      </div>
      <div
        class="timeline-bar"
        ref={bar}
        onPointerDown={(e) => {
          bar.current?.setPointerCapture(e.pointerId);
          setDragging(turnOf(e));
        }}
        onPointerMove={(e) => {
          if (dragging !== null) setDragging(turnOf(e));
        }}
        onPointerUp={(e) => {
          if (dragging === null) return;
          const turn = turnOf(e);
          setDragging(null);
          props.onSeek(turn);
        }}
      >
        <div class="timeline-played" style={{ width: `${percentOf(shown, first, last)}%` }} />
        {info.goals.map((g) => (
          <span class="timeline-goal" key={g} title={`Goal, turn ${g}`} style={{ left: `${percentOf(g, first, last)}%` }} />
        ))}
        <span class="timeline-head" style={{ left: `${percentOf(shown, first, last)}%` }} />
      </div>
      <div class="timeline-readout">
        <span class="timeline-turn">
          {shown} / {last}
        </span>
        <button class="speed-down" title="Slower (↓)" onClick={() => props.onAction({ kind: 'speed', direction: -1 })}>
          −
        </button>
        <span class="timeline-speed">{speedLabel(speed)}</span>
        <button class="speed-up" title="Faster (↑)" onClick={() => props.onAction({ kind: 'speed', direction: 1 })}>
          +
        </button>
      </div>
    </nav>
  );
}

// What an action asks of the replay: its route and body.
export function actionRoute(action: TimelineAction, replay: ReplayState): { route: string; body: unknown } {
  switch (action.kind) {
    case 'toggle':
      return { route: replay.paused ? 'resume' : 'pause', body: {} };
    case 'step':
      return { route: action.direction > 0 ? 'step-forward' : 'step-back', body: {} };
    case 'goal':
      return { route: action.direction > 0 ? 'next-goal' : 'previous-goal', body: {} };
    case 'speed':
      return { route: 'speed', body: { speed: nextSpeed(replay.speed, action.direction) } };
  }
}
