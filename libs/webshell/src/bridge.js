// The page API of the web-view shell, injected at document start into the top frame of every page.
(() => {
  if (window.__WEBSHELL__) return;
  const channel = window.webkit.messageHandlers.webshell;
  const post = channel.postMessage.bind(channel);
  const listeners = new Map();

  const invoke = (cmd, args) => {
    if (typeof cmd !== 'string') return Promise.reject('command name must be a string');
    let body;
    try {
      body = JSON.stringify({ cmd, args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(`command ${cmd}: arguments cannot be sent: ${e}`);
    }
    return post(body).then((reply) => {
      const answer = JSON.parse(reply);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  };

  const listen = (event, handler) => {
    if (typeof handler !== 'function') throw new TypeError('listen: handler must be a function');
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    const entry = { handler };
    set.add(entry);
    return () => {
      set.delete(entry);
      if (set.size === 0 && listeners.get(event) === set) listeners.delete(event);
    };
  };

  // Called by the native side for every emitted event.
  const deliver = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return;
    for (const { handler } of [...set]) {
      try {
        handler({ event, payload });
      } catch (e) {
        console.error(e);
      }
    }
  };

  Object.defineProperty(window, '__WEBSHELL__', {
    value: Object.freeze({
      core: Object.freeze({ invoke }),
      event: Object.freeze({ listen }),
      __deliver: deliver,
    }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
