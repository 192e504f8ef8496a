// The window's bridge (window.velmora, set up by the program before the page
// loads): App.<Method>(...) calls that resolve or reject, and on(name, fn)
// for the events the program sends.
export const bridge = window.velmora;
export const App = bridge.App;

// The text of a rejected call.
export function errText(e) {
  if (e && typeof e === 'object' && 'message' in e && e.message) return String(e.message);
  return String(e);
}
