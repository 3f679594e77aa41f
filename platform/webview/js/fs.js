// Page API of the file service, read side and folder creation (inside service.js, which gives
// `op` and `service`).
function args(path, o) { return Object.assign({}, o && typeof o === 'object' ? o : {}, { path: String(path) }); }
function bytes(b64) {
  const text = atob(b64);
  const out = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) out[i] = text.charCodeAt(i);
  return out;
}
service('fs', {
  exists: function (path, o) { return op('fs:exists', args(path, o)); },
  stat: function (path, o) { return op('fs:stat', args(path, o)); },
  lstat: function (path, o) { return op('fs:lstat', args(path, o)); },
  readFile: function (path, o) { return op('fs:read_file', args(path, o)).then(bytes); },
  readTextFile: function (path, o) { return op('fs:read_text_file', args(path, o)); },
  readTextFileLines: function (path, o) { return op('fs:read_text_file_lines', args(path, o)); },
  readDir: function (path, o) { return op('fs:read_dir', args(path, o)); },
  mkdir: function (path, o) { return op('fs:mkdir', args(path, o)).then(function () {}); },
});
