// The page's script is one function: its state stays private and only the
// handlers named below are put on the global object.
(function () {
'use strict';

// Functions of a file further down the page, for a file above it: each calls the
// namespace's function of that name, so it may be named at the top of the file
// and is called only once the whole page has loaded.
//   const { render } = forward(() => Shell, ['render']);
function forward(namespace, names) {
  const out = {};
  for (const name of names) out[name] = (...args) => namespace()[name](...args);
  return out;
}
