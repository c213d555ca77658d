import { useEffect, useState } from 'preact/hooks';
import type { Viewer, ViewerState } from '../viewer';

// A part of the viewer's state; the component redraws only when that part
// changes identity.
export function useViewer<T>(viewer: Viewer, select: (s: ViewerState) => T): T {
  const [value, setValue] = useState(() => select(viewer.state));
  useEffect(() => {
    const update = () => setValue(() => select(viewer.state));
    update();
    return viewer.subscribe(update);
  }, [viewer]);
  return value;
}
