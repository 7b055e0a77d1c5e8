pageParts.define('app/actions', () => {
  /* ------------------------------------------------------------------------------------------ */
  /* Page actions: the one delegated click listener of the page.                                */

  // Shared: `pageActions.define({ name(el, ev) { ... }, ... })` registers handlers (each script
  // registers its own); a click on an element with data-action="name" (or inside one) runs the
  // handler with that element and the event. The element's data-arg, when set, is the one value
  // the handler needs (a tab id, a theme); a view's own data attributes carry the rest (the agents
  // list's data-agent-act and data-id, for instance). An unknown name does nothing but say so in
  // the console. `pageActions.onAnyClick(fn)` adds fn(ev, target) for every click of the page,
  // after its action (a panel or menu that closes on a click outside it, the dialogs' closers).
  const pageActions = {
    handlers: new Map(),
    clickHooks: [],
    define(table) {
      for (const [name, fn] of Object.entries(table)) pageActions.handlers.set(name, fn);
    },
    onAnyClick(fn) {
      pageActions.clickHooks.push(fn);
    },
    run(el, ev) {
      const name = el.dataset.action;
      const fn = pageActions.handlers.get(name);
      if (!fn) {
        console.warn('[console] no page action ' + name);
        return;
      }
      pageActions.guarded(name, () => fn(el, ev));
    },
    // Runs fn; what it throws or rejects with is logged, not passed on.
    guarded(name, fn) {
      try {
        const done = fn();
        if (done && typeof done.catch === 'function') {
          done.catch((e) => console.warn('[console] ' + name + ': ' + (e && e.message ? e.message : e)));
        }
      } catch (e) {
        console.warn('[console] ' + name + ': ' + (e && e.message ? e.message : e));
      }
    },
  };

  document.addEventListener('click', (ev) => {
    const target = ev.target instanceof Element ? ev.target : null;
    const el = target ? target.closest('[data-action]') : null;
    if (el && !el.disabled) pageActions.run(el, ev);
    for (const fn of pageActions.clickHooks.slice()) pageActions.guarded('click', () => fn(ev, target));
  });

  return { pageActions };
});
