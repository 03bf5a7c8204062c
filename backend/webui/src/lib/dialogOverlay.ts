// The backdrop rule of every dialog: a click closes it only when the mouse
// was pressed on the backdrop itself and released there too, so selecting
// text inside the box and letting go outside does not close it. Escape
// closes it too.

export interface OverlayHandlers {
  onmousedown: (e: MouseEvent) => void;
  onclick: (e: MouseEvent) => void;
}

export function dialogOverlay(close: () => void): OverlayHandlers {
  let pressedOnBackdrop = false;
  return {
    onmousedown: (e) => {
      pressedOnBackdrop = e.target === e.currentTarget;
    },
    onclick: (e) => {
      const close_ = pressedOnBackdrop && e.target === e.currentTarget;
      pressedOnBackdrop = false;
      if (close_) close();
    },
  };
}

/** A window's keydown handler that closes on Escape, as dialogs and menus do. */
export function closeOnEscape(close: () => void): (e: KeyboardEvent) => void {
  return (e) => {
    if (e.key === 'Escape') close();
  };
}
