// Icons are drawn by the stylesheet from borders and pseudo-elements; no image files.
export function Icon({ name }) {
  return <span className={`button-icon icon-${name}`} aria-hidden="true" />;
}
