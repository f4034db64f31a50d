// One round trip: a command answered by the native side, then an event it emits back to the page.
const { core, event } = window.__WEBSHELL__;

const painted = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));

const stop = event.listen('demo://pong', async ({ payload }) => {
  stop();
  document.getElementById('event').textContent = `pong #${payload.count}`;
  await painted();
  await core.invoke('report', { received: payload });
});

try {
  document.getElementById('greeting').textContent = await core.invoke('greet', { name: 'webshell' });
  await core.invoke('ping');
} catch (error) {
  document.getElementById('greeting').textContent = `error: ${error}`;
}
