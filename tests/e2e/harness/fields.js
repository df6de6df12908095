import './harness.css';
import { mount } from 'svelte';
import RecordFields from './RecordFields.svelte';

// The page's bridge as the desktop window offers it, relayed by the test to a running program
// (`__obxRelay` answers [ok, value]); the host commands the page sent are kept in `__hostCalls`.
window.__hostCalls = [];
window.webkit = {
  messageHandlers: {
    obx: {
      postMessage(text) {
        const message = JSON.parse(text);
        if (message.kind !== 'invoke') return;
        if (!message.cmd.includes('.')) window.__hostCalls.push({ cmd: message.cmd, args: message.args });
        window.__obxRelay(message.cmd, message.args).then(([ok, value]) => window.__obx_bridge.resolve(message.id, ok, value));
      },
    },
  },
};
mount(RecordFields, { target: document.getElementById('app') });
