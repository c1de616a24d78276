// Temporary: the browser launcher and asset paths only, until the full harness lands.
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../../..');

export async function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

export function webuiAsset(rel) {
  if (rel.startsWith('vendor/')) {
    const dir = process.env.KELTO_WEBUI_VENDOR || path.join(root, 'build/debug-asan/agent/webui/vendor');
    return path.join(dir, rel.slice('vendor/'.length));
  }
  return path.join(root, 'agent/webui/webui', rel);
}
