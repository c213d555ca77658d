import { useState } from 'preact/hooks';
import type { StadiumStatus } from '../stadium';
import { GRID_MAX } from '../geometry';

export function pauseLabel(held: boolean, status: StadiumStatus): 'On' | 'Off' {
  return held || status === 'DEBUGGING' ? 'On' : 'Off';
}

export function DebugToolbar(props: {
  status: StadiumStatus;
  held: boolean;
  pointer: { x: number; y: number } | null;
  grid: { columns: number; rows: number };
  onPause: () => void;
  onNextOrder: () => void;
  onNextTurn: () => void;
  onRearrange: () => void;
  onKeep: () => void;
}) {
  const { status } = props;
  const debugging = status === 'DEBUGGING';
  const rearranging = status === 'REARRANGING';
  const [columns, setColumns] = useState(props.grid.columns);
  const [rows, setRows] = useState(props.grid.rows);
  const label = pauseLabel(props.held, status);
  return (
    <nav class="debug-toolbar" aria-label="debug">
      <div class="debug-buttons">
        <button class={`pause pause-${label.toLowerCase()}`} disabled={rearranging} onClick={props.onPause}>
          {label}
        </button>
        <button class="next-order" disabled={!debugging} onClick={props.onNextOrder}>
          Next Order
        </button>
        <button class="next-turn" disabled={!debugging} onClick={props.onNextTurn}>
          Next turn
        </button>
        <button class="rearrange" disabled={!debugging} onClick={props.onRearrange}>
          Rearrange
        </button>
        <button class="keep-positions" disabled={!rearranging} onClick={props.onKeep}>
          Keep Positions
        </button>
      </div>
      <div class="readout" aria-live="off">
        <span>X: {props.pointer ? props.pointer.x : '-'}</span>
        <span>Y: {props.pointer ? props.pointer.y : '-'}</span>
      </div>
      <form
        class="grid-form"
        onSubmit={(e) => {
          e.preventDefault();
          window.location.search = `?c=${columns}&r=${rows}`;
        }}
      >
        <label>
          columns
          <input
            type="number"
            name="c"
            min={0}
            max={GRID_MAX}
            value={columns}
            onInput={(e) => setColumns(Number((e.target as HTMLInputElement).value) || 0)}
          />
        </label>
        <label>
          rows
          <input
            type="number"
            name="r"
            min={0}
            max={GRID_MAX}
            value={rows}
            onInput={(e) => setRows(Number((e.target as HTMLInputElement).value) || 0)}
          />
        </label>
        <button type="submit">Grid</button>
      </form>
    </nav>
  );
}
