import { useLayoutEffect, useRef } from 'react';

// The document is the one scroller of every screen and view: each one opens at its top, not at
// the place the previous one was left at, and before its first paint, so that it never shows
// scrolled. `shown` stands for what is shown (a view's name, a screen's component); a render that
// shows the same leaves the place alone.
export function useStartAtTop(shown) {
  const last = useRef(shown);
  useLayoutEffect(() => {
    // Compared, not counted: strict mode runs a mount's effects twice.
    if (last.current === shown) return;
    last.current = shown;
    window.scrollTo(0, 0);
  }, [shown]);
}
