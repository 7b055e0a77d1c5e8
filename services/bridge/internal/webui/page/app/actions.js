/* ------------------------------------------------------------------------------------------ */
/* Page actions: a control names what it does in data-action; one delegated listener runs it.  */

// Shared: `pageActions.define({ name(el, ev) { ... }, ... })` registers handlers (each script
// registers its own); a click on an element with data-action="name" (or inside one) runs the
// handler with that element and the event. The element's data-arg, when set, is the one value
// the handler needs (a tab id, a theme). An unknown name does nothing but say so in the console.
const pageActions = {
  handlers: new Map(),
  define(table) {
    for (const [name, fn] of Object.entries(table)) pageActions.handlers.set(name, fn);
  },
  run(el, ev) {
    const name = el.dataset.action;
    const fn = pageActions.handlers.get(name);
    if (!fn) {
      console.warn('[console] no page action ' + name);
      return;
    }
    try {
      const done = fn(el, ev);
      if (done && typeof done.catch === 'function') {
        done.catch((e) => console.warn('[console] ' + name + ': ' + (e && e.message ? e.message : e)));
      }
    } catch (e) {
      console.warn('[console] ' + name + ': ' + (e && e.message ? e.message : e));
    }
  },
};

document.addEventListener('click', (ev) => {
  const el = ev.target instanceof Element ? ev.target.closest('[data-action]') : null;
  if (el && !el.disabled) pageActions.run(el, ev);
});
