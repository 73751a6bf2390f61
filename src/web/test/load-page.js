// Loads page script files into a fresh context so Node tests can call their
// functions without a browser, and joins the page the way the build does.
'use strict';
const fs = require('fs');
const path = require('path');
const vm = require('vm');

const PAGE_DIR = path.join(__dirname, '..', 'page');

// The path of a file of order.txt: an absolute path names a file of an installed
// package (the page's libraries), any other one a file of the page folder.
function pageFilePath(name) {
  return path.isAbsolute(name) ? name : path.join(PAGE_DIR, name);
}

// The files of order.txt, in join order.
function pageFiles() {
  return fs
    .readFileSync(path.join(PAGE_DIR, 'order.txt'), 'utf8')
    .split('\n')
    .map((line) => line.trim())
    .filter((line) => line && !line.startsWith('#'));
}

// The namespace object a page file publishes: "const <Name> = (() => {" on its
// first line of code.
function namespaceOf(source) {
  const m = /^const (\w+) = \(\(\) => \{$/m.exec(source);
  return m ? m[1] : null;
}

// Runs the named files (without the wrapper that keeps the page private) and
// returns a lookup of what their namespaces publish.
function loadScripts(files, globals) {
  const context = vm.createContext(Object.assign({ console }, globals || {}));
  const namespaces = [];
  for (const file of files) {
    const source = fs.readFileSync(pageFilePath(file), 'utf8');
    vm.runInContext(source, context, { filename: file });
    const name = namespaceOf(source);
    if (name) namespaces.push(vm.runInContext(name, context));
  }
  return new Proxy({}, {
    get: (target, name) => {
      const owner = namespaces.find((ns) => Object.prototype.hasOwnProperty.call(ns, name));
      if (!owner) throw new Error(`no loaded page file publishes ${String(name)}`);
      return owner[name];
    },
  });
}

// The whole document: the template with the joined style sheet and script.
function buildPage() {
  const files = pageFiles();
  const read = (f) => fs.readFileSync(pageFilePath(f), 'utf8');
  const styles = files.filter((f) => f.endsWith('.css')).map(read).join('\n');
  const scripts = files.filter((f) => f.endsWith('.js')).map(read).join('\n');
  return fs.readFileSync(path.join(PAGE_DIR, 'index.html'), 'utf8')
    .replace('<!-- @styles -->', () => `<style>\n${styles}</style>`)
    .replace('<!-- @scripts -->', () => `<script>\n${scripts}</script>`);
}

module.exports = { loadScripts, buildPage, pageFiles, pageFilePath, PAGE_DIR };

if (require.main === module) {
  // node load-page.js <out.html>: writes the joined page.
  fs.writeFileSync(process.argv[2], buildPage());
}
