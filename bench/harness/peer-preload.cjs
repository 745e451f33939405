// Preloaded into the peer gateway (node -r). It binds servers that name no
// host to loopback (its command line has no host option), and gives fetch()
// results mutable headers: Portkey 1.15.2 adds its own headers to the
// upstream's response and fails every stream on Node with "TypeError:
// immutable" otherwise.
'use strict';
const net = require('node:net');

const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (...args) {
  if (typeof args[0] === 'object' && args[0] !== null && args[0].port !== undefined && !args[0].host && !args[0].path) {
    args[0] = { ...args[0], host: '127.0.0.1' };
  } else if (typeof args[0] === 'number' && typeof args[1] !== 'string') {
    args = [args[0], '127.0.0.1', ...args.slice(1).filter((a) => a !== undefined)];
  }
  return listen.apply(this, args);
};

const fetch = globalThis.fetch;
globalThis.fetch = async function (...args) {
  const r = await fetch.apply(this, args);
  return new Response(r.body, { status: r.status, statusText: r.statusText, headers: new Headers(r.headers) });
};
