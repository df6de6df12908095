// Harness pages: widgets mounted outside the router (harness/), built with web's own packages (the
// folder is copied next to web/src so that they resolve) and served from loopback.
import { execFile } from 'node:child_process';
import { cp, readFile, rm } from 'node:fs/promises';
import { createServer } from 'node:http';
import path from 'node:path';
import { promisify } from 'node:util';
import { here, repo } from './server.mjs';

const web = path.join(repo, 'web');
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

// Builds the harness pages into a copy named `copyName` under web/ and serves them; answers the
// origin and close(), which also removes the copy.
export async function serveHarness(copyName) {
  const copy = path.join(web, copyName);
  await rm(copy, { recursive: true, force: true });
  await cp(path.join(here, 'harness'), copy, { recursive: true });
  await promisify(execFile)(path.join(web, 'node_modules/.bin/vite'), ['build', '--config', path.join(copy, 'vite.config.mjs')], { cwd: web });
  const dist = path.join(copy, 'dist');
  const server = createServer(async (request, response) => {
    const file = path.join(dist, new URL(request.url, 'http://x').pathname.replace(/\/$/, '/index.html'));
    if (!file.startsWith(dist)) return response.writeHead(403).end();
    try {
      const body = await readFile(file);
      response.writeHead(200, { 'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream' }).end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    origin: `http://127.0.0.1:${server.address().port}/`,
    close: async () => {
      server.close();
      await rm(copy, { recursive: true, force: true });
    },
  };
}
