// V8's code cache for the npm packages the page tests load. Requiring playwright-core compiles
// some 10 MB of JavaScript, in every test process of the run; with the compiled code kept in the
// build folder, the processes after the first read it back instead.
import {createHash} from 'node:crypto';
import fs from 'node:fs';
import Module from 'node:module';
import path from 'node:path';
import vm from 'node:vm';

// Files under `root` are compiled through the cache kept in `dir`. The cache is written when the
// process exits, so that it also holds the functions the test went on to compile.
export function cacheCompiles(root, dir) {
  const prefix = path.resolve(root) + path.sep;
  const made = [];
  const compile = Module.prototype._compile;
  Module.prototype._compile = function (content, filename) {
    if (!filename.startsWith(prefix)) return compile.call(this, content, filename);
    const file = path.join(dir, createHash('sha1').update(filename).update('\0').update(content).digest('hex'));
    let cachedData;
    try {
      cachedData = fs.readFileSync(file);
    } catch {}
    const script = new vm.Script(Module.wrap(content), {
      filename,
      cachedData,
      importModuleDynamically: vm.constants.USE_MAIN_CONTEXT_DEFAULT_LOADER,
    });
    // A cache from another V8 or other flags is rejected and compiled anew; it is replaced too.
    if (!cachedData || script.cachedDataRejected) made.push({file, script});
    const fn = script.runInThisContext({displayErrors: true});
    return fn.call(this.exports, this.exports, requireFor(this), this, filename, path.dirname(filename));
  };
  process.once('exit', () => {
    if (!made.length) return;
    try {
      fs.mkdirSync(dir, {recursive: true});
    } catch {
      return;
    }
    for (const {file, script} of made) {
      // Written aside and renamed, so that a test process starting meanwhile reads a whole one.
      const part = `${file}.${process.pid}.part`;
      try {
        fs.writeFileSync(part, script.createCachedData());
        fs.renameSync(part, file);
      } catch {
        fs.rmSync(part, {force: true});
      }
    }
  });
}

// The `require` a module's wrapper is given, as the loader's own makes it.
function requireFor(mod) {
  const require = (id) => mod.require(id);
  require.resolve = (request, options) => Module._resolveFilename(request, mod, false, options);
  require.resolve.paths = (request) => Module._resolveLookupPaths(request, mod);
  require.main = process.mainModule;
  require.extensions = Module._extensions;
  require.cache = Module._cache;
  return require;
}
