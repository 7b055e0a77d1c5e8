pageParts.define('app/agent_logos', () => {
  const { state } = pageParts.use('app/state');

  /* ------------------------------------------------------------------------------------------ */
  /* Agents' names and logos.                                                                   */

  // Maps, not objects: an agent id such as "constructor" must not find an inherited property.
  const AGENT_NAMES = new Map(Object.entries({
    antigravity: 'Antigravity', codex: 'Codex', dsh: 'DeepSeek', deepseek: 'DeepSeek',
    workbuddy: 'WorkBuddy', claude: 'Claude', opencode: 'OpenCode',
  }));
  const AGENT_BRANDS = new Map(Object.entries({
    antigravity: 'antigravity', codex: 'openai', claude: 'claude', dsh: 'deepseek', deepseek: 'deepseek',
    opencode: 'opencode', workbuddy: 'workbuddy',
  }));
  const MONO_BRANDS = new Set(['openai', 'opencode']);

  function agentDisplayName(id) {
    const raw = id === null || id === undefined ? '' : String(id);
    if (!raw) return 'ACP';
    const key = raw.toLowerCase();
    if (AGENT_NAMES.has(key)) return AGENT_NAMES.get(key);
    // An agent the page has no name for (a custom ACP agent): the name the bridge lists it under.
    const known = (Array.isArray(state.providers) ? state.providers : [])
      .find((p) => p && typeof p.id === 'string' && p.id.toLowerCase() === key);
    return known && typeof known.name === 'string' && known.name.trim() ? known.name.trim() : raw;
  }

  // Shared: the logo tile of an agent as markup (size in pixels, 26 when none is given).
  function agentLogoSvg(id, size) {
    let px = Math.round(Number(size));
    if (!Number.isFinite(px) || px <= 0) px = 26;
    const radius = Math.max(6, Math.round(px * 0.28));
    const icon = Math.max(14, Math.round(px * 0.68));
    const brand = AGENT_BRANDS.get(String(id === null || id === undefined ? '' : id).toLowerCase());
    const box = 'width:' + px + 'px;height:' + px + 'px;border-radius:' + radius + 'px';
    if (brand) {
      return '<span class="agent-logo" style="' + box + '"><img class="agent-logo-img' +
        (MONO_BRANDS.has(brand) ? ' brand-mono' : '') + '" src="/local/ui/brands/' + brand +
        '.svg" width="' + icon + '" height="' + icon + '" alt="" draggable="false"></span>';
    }
    return '<span class="agent-logo agent-logo-glyph" style="' + box + '"><svg viewBox="0 0 24 24" width="' +
      icon + '" height="' + icon + '" aria-hidden="true"><circle cx="7" cy="12" r="3" fill="none" ' +
      'stroke="var(--accent)" stroke-width="2"/><circle cx="17" cy="12" r="3" fill="none" ' +
      'stroke="var(--accent)" stroke-width="2"/><path d="M10 12h4" stroke="var(--accent)" ' +
      'stroke-width="2" stroke-linecap="round"/></svg></span>';
  }

  return { agentDisplayName, agentLogoSvg };
});
