// A button whose work is running stays focusable: pressing it again does nothing, it reads as
// unavailable to assistive technology (aria-disabled) and looks as a disabled one, while the
// keyboard focus and a screen reader's place stay on it. A real `disabled` would drop the focus
// to the page's body. `disabled` stays for a button that cannot be used at all.
export function BusyButton({ busy, onClick, ...rest }) {
  return <button type="button" {...rest} aria-disabled={busy ? 'true' : undefined} onClick={busy ? undefined : onClick} />;
}
