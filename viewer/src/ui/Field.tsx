import { useRef } from 'preact/hooks';
import type { Drawing, Marker } from '../geometry';
import { gridCells, pointerToGameUnits } from '../geometry';
import { Static } from './static';

export type Overrides = Record<string, { left: number; top: number }>;

export function markerKey(m: { side: string; number: number }): string {
  return `${m.side}-${m.number}`;
}

function PlayerMarker(props: {
  m: Marker;
  place: { left: number; top: number };
  draggable: boolean;
  onGrab?: (m: Marker, e: PointerEvent) => void;
}) {
  const { m, place, draggable } = props;
  const side = m.side === 'HOME' ? 'home' : 'away';
  let cls = `player player-${side}`;
  if (m.holder) cls += ' ball-holder';
  if (!m.present) cls += ' absent';
  if (m.jumping) cls += ' jumping';
  if (draggable) cls += ' draggable';
  return (
    <div
      class={cls}
      data-side={side}
      data-number={m.number}
      style={`left:${place.left}%;top:${place.top}%;opacity:${m.present ? 1 : 0.2}`}
      onPointerDown={draggable ? (e) => props.onGrab?.(m, e as PointerEvent) : undefined}
    >
      <div class="arrow" style={`transform:rotate(${m.rotation}deg)`} />
      <span class="shirt">{m.number}</span>
    </div>
  );
}

// Field lines in game units (y up), drawn under the markers.
function Lines() {
  const H = 10000;
  const zone = (x: number, dir: 1 | -1) => {
    // The goal zone: 1400 from the goal mouth (y 3500..6500) and around its posts.
    const r = 1400;
    const x1 = x + dir * r;
    const sweep = dir === 1 ? 1 : 0;
    return `M${x} ${H - 6500 - r} A${r} ${r} 0 0 ${sweep} ${x1} ${H - 6500} L${x1} ${H - 3500} A${r} ${r} 0 0 ${sweep} ${x} ${H - 3500 + r}`;
  };
  return (
    <svg class="lines" viewBox="0 0 20000 10000" preserveAspectRatio="none" aria-hidden="true">
      <g fill="none" stroke="rgba(255,255,255,0.85)" stroke-width="45" vector-effect="non-scaling-stroke">
        <rect x="0" y="0" width="20000" height="10000" />
        <line x1="10000" y1="0" x2="10000" y2="10000" />
        <circle cx="10000" cy="5000" r="1200" />
        <path d={zone(0, 1)} />
        <path d={zone(20000, -1)} />
      </g>
      <circle cx="10000" cy="5000" r="60" fill="white" />
    </svg>
  );
}

export function Field(props: {
  drawing: Drawing;
  rearranging: boolean;
  overrides: Overrides;
  onOverrides: (o: Overrides) => void;
  grid: { columns: number; rows: number } | null;
  onPointer?: (p: { x: number; y: number } | null) => void;
  fieldRef: { current: HTMLDivElement | null };
}) {
  const { drawing, rearranging, overrides, grid } = props;
  const dragging = useRef<string | null>(null);

  const grab = (m: Marker, e: PointerEvent) => {
    e.preventDefault();
    dragging.current = markerKey(m);
    const move = (ev: PointerEvent) => {
      const field = props.fieldRef.current;
      const key = dragging.current;
      if (!field || !key) return;
      const rect = field.getBoundingClientRect();
      const left = Math.min(100, Math.max(0, ((ev.clientX - rect.left) / rect.width) * 100));
      const top = Math.min(100, Math.max(0, ((ev.clientY - rect.top) / rect.height) * 100));
      currentOverrides = { ...currentOverrides, [key]: { left, top } };
      props.onOverrides(currentOverrides);
    };
    let currentOverrides = overrides;
    const up = () => {
      dragging.current = null;
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      window.removeEventListener('pointercancel', up);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
    window.addEventListener('pointercancel', up);
    move(e);
  };

  const pointer = (e: MouseEvent) => {
    const field = props.fieldRef.current;
    if (!field || !props.onPointer) return;
    const rect = field.getBoundingClientRect();
    props.onPointer(pointerToGameUnits(e.clientX - rect.left, e.clientY - rect.top, rect.width, rect.height));
  };

  const ball = drawing.ball;
  return (
    <div class="pitch">
      <div class="goal goal-home" />
      <div class="goal goal-away" />
      <div
        class={`field${rearranging ? ' rearranging' : ''}`}
        ref={(el) => {
          props.fieldRef.current = el;
        }}
        onMouseMove={props.onPointer ? pointer : undefined}
        onMouseLeave={props.onPointer ? () => props.onPointer?.(null) : undefined}
      >
        <Static>
          <Lines />
        </Static>
        {grid && (
          <div
            class="help-grid"
            style={`grid-template-columns:repeat(${grid.columns},1fr);grid-template-rows:repeat(${grid.rows},1fr)`}
          >
            {gridCells(grid.columns, grid.rows).map((c) => (
              <div class="cell" key={c.label}>
                {c.label}
              </div>
            ))}
          </div>
        )}
        {drawing.markers.map((m) => {
          const key = markerKey(m);
          const place = (rearranging && overrides[key]) || m;
          return <PlayerMarker key={key} m={m} place={place} draggable={rearranging} onGrab={grab} />;
        })}
        <div
          class={`ball${ball.inGoalZone ? ' within_goal_zone' : ''}${ball.held ? ' held' : ''}`}
          style={`left:${ball.left}%;bottom:${ball.bottom}%`}
        >
          <img src="images/ball.png" alt="" draggable={false} />
        </div>
      </div>
    </div>
  );
}
