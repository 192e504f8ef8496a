// Small DOM helpers shared by the page's modules.
export const SVG = 'http://www.w3.org/2000/svg';

export const $ = (id) => document.getElementById(id);

export function el(tag, cls, text) {
  const n = document.createElement(tag);
  if (cls) n.className = cls;
  if (text !== undefined && text !== null) n.textContent = String(text);
  return n;
}

// A state colour from the shared style tokens (--ok, --warn, --bad, --none).
export function tokenColour(state) {
  return getComputedStyle(document.documentElement).getPropertyValue('--' + state).trim();
}
