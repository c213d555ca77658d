import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { Viewer } from '../viewer';
import { gridSize, markerToGameUnits } from '../geometry';
import { teamStyleVariables } from '../setup';
import { useViewer } from './hooks';
import { ScorePanel } from './ScorePanel';
import { Field, markerKey, type Overrides } from './Field';
import { AlertModal, Celebration, FinalModal } from './Overlays';
import { DebugToolbar } from './DebugToolbar';
import { Timeline, actionRoute } from './Timeline';
import type { TimelineAction } from '../timeline';

export function App(props: { viewer: Viewer; search: string; root: HTMLElement }) {
  const { viewer } = props;
  const connection = useViewer(viewer, (s) => s.connection);
  const stadium = useViewer(viewer, (s) => s.stadium);
  const drawing = useViewer(viewer, (s) => s.drawing);
  const held = useViewer(viewer, (s) => s.held);
  const replay = useViewer(viewer, (s) => s.replay);
  const turn = useViewer(viewer, (s) => s.snapshot?.turn ?? 0);
  const setup = connection.setup;
  const dev = !!setup.dev_mode;
  const grid = useMemo(() => gridSize(props.search), [props.search]);
  const [overrides, setOverrides] = useState<Overrides>({});
  const [pointer, setPointer] = useState<{ x: number; y: number } | null>(null);
  const fieldRef = useRef<HTMLDivElement | null>(null);

  // The team colours as the four style variables of the page's root.
  useEffect(() => {
    const vars = teamStyleVariables(setup);
    for (const name in vars) props.root.style.setProperty(name, vars[name]);
  }, [setup]);

  const rearranging = stadium.status === 'REARRANGING';
  useEffect(() => {
    if (!rearranging) setOverrides({});
  }, [rearranging]);

  const keep = () => {
    const field = fieldRef.current;
    if (!field) return;
    const rect = field.getBoundingClientRect();
    const positions = drawing.markers.map((m) => {
      const place = overrides[markerKey(m)] ?? m;
      const units = markerToGameUnits((place.left / 100) * rect.width, (place.top / 100) * rect.height, rect.width);
      return { side: m.side === 'HOME' ? ('home' as const) : ('away' as const), number: m.number, ...units };
    });
    void viewer.keepPositions(positions);
  };

  const { status, event_data } = stadium;
  return (
    <div
      class={`stadium stadium-${status.toLowerCase()} connection-${connection.status}${dev ? ' dev' : ''}${
        replay ? ' replay' : ''
      }`}
    >
      <ScorePanel setup={setup} stadium={stadium} connection={connection.status} replay={replay != null} />
      <main class="arena">
        <Field
          drawing={drawing}
          rearranging={rearranging}
          overrides={overrides}
          onOverrides={setOverrides}
          grid={dev ? grid : null}
          onPointer={dev ? setPointer : undefined}
          fieldRef={fieldRef}
        />
        {status === 'GOAL' && event_data.kind === 'goal' && <Celebration side={event_data.side} setup={setup} />}
      </main>
      {dev && (
        <DebugToolbar
          status={status}
          held={held}
          pointer={pointer}
          grid={grid}
          onPause={() => void viewer.pauseResume()}
          onNextOrder={() => void viewer.nextOrder()}
          onNextTurn={() => void viewer.nextTurn()}
          onRearrange={() => viewer.rearrange()}
          onKeep={keep}
        />
      )}
      {replay && (
        <Timeline
          replay={replay}
          turn={turn}
          onAction={(action: TimelineAction) => {
            const current = viewer.state.replay;
            if (!current) return;
            const { route, body } = actionRoute(action, current);
            void viewer.replayControl(route, body);
          }}
          onSeek={(t) => void viewer.seek(t)}
        />
      )}
      {status === 'ALERT' && event_data.kind === 'alert' && (
        <AlertModal title={event_data.title} text={event_data.text} />
      )}
      {status === 'OVER' && event_data.kind === 'over' && (
        <FinalModal reason={event_data.reason} panel={stadium.panel} setup={setup} />
      )}
    </div>
  );
}
