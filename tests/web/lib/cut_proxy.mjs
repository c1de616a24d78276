// A TCP proxy on loopback in front of the agent, so a test can break the browser's connections
// (cut) or make the server look hung (hold) without touching the agent.
import net from 'node:net';

export async function startCutProxy(targetPort) {
  const open = new Set();    // both ends of every piped connection
  const parked = new Set();  // connections accepted while held, left unanswered
  let held = false;

  const track = (sock, set) => {
    set.add(sock);
    sock.on('close', () => set.delete(sock));
    // A reset from either end is the point of this proxy, not a failure.
    sock.on('error', () => {});
  };

  const server = net.createServer((client) => {
    if (held) {
      // Read nothing, answer nothing: the browser sees a server that never replies.
      client.pause();
      track(client, parked);
      return;
    }
    track(client, open);
    const upstream = net.connect({host: '127.0.0.1', port: targetPort});
    track(upstream, open);
    client.pipe(upstream);
    upstream.pipe(client);
    client.on('close', () => upstream.destroy());
    upstream.on('close', () => client.destroy());
  });

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const port = server.address().port;

  const destroyAll = (set) => {
    for (const s of [...set]) s.destroy();
  };

  return {
    url: `http://127.0.0.1:${port}`,
    port,
    cut() {
      destroyAll(open);
    },
    hold() {
      held = true;
      destroyAll(open);
    },
    release() {
      held = false;
      // Closing the parked sockets makes the browser retry, now through to the agent.
      destroyAll(parked);
    },
    async stop() {
      held = false;
      destroyAll(open);
      destroyAll(parked);
      await new Promise((resolve) => server.close(() => resolve()));
    },
  };
}
