pageParts.define('app/first_state', () => {
  const { whenTokenKnown } = pageParts.use('app/token');

  /* ------------------------------------------------------------------------------------------ */
  /* The first console state, asked for as soon as the token is known: when the parser has      */
  /* passed the head's token tag, long before the views' scripts run.                           */

  const URL_PATH = '/local/state';
  let first = null;
  whenTokenKnown(() => {
    first = window.fetch(URL_PATH);
    first.catch(() => { /* the call that takes the reply sees the failure */ });
  });

  // The pending reply for the shell's first plain GET of the state, once; null for any other
  // call, which asks afresh.
  function takeFirstState(url, init) {
    if (!first || url !== URL_PATH) return null;
    const method = init && init.method ? String(init.method).toUpperCase() : 'GET';
    if (method !== 'GET' || (init && init.body !== undefined)) return null;
    const reply = first;
    first = null;
    return reply;
  }

  return { takeFirstState };
});
