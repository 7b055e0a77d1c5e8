pageParts.define('app/appearance', () => {
  const { byId, storageGet, storageRemove, storageSet } = pageParts.use('app/helpers');
  const { pageActions } = pageParts.use('app/actions');
  const { toast } = pageParts.use('app/notices');

  /* ------------------------------------------------------------------------------------------ */
  /* Appearance.                                                                                */

  const APPEARANCE = {
    theme: { key: 'quorvane_theme', values: ['system', 'light', 'dark'], def: 'system', prefix: 'theme-' },
    skin: { key: 'quorvane_skin', values: ['comfort', 'minimal', 'soft'], def: 'comfort', prefix: 'skin-' },
    accent: { key: 'quorvane_accent', values: ['ink', 'blue', 'violet', 'green', 'amber'], def: 'ink', prefix: 'accent-' },
    scale: { key: 'quorvane_scale', values: ['95', '100', '108'], def: '100', prefix: 'scale-' },
    motion: { key: 'quorvane_motion', values: ['standard', 'subtle', 'off'], def: 'standard', prefix: 'motion-' },
    font: {
      key: 'quorvane_font', values: ['bundled', 'system', 'source-han', 'yahei', 'serif', 'mono', 'custom'],
      def: 'bundled', prefix: '',
    },
  };
  const FONT_CUSTOM_KEY = 'quorvane_font_custom';
  const FONT_STACKS = {
    bundled: '"Inter", "MiSans", "PingFang SC", "HarmonyOS Sans SC", "Microsoft YaHei", system-ui, sans-serif',
    system: '-apple-system, BlinkMacSystemFont, "Segoe UI", "PingFang SC", "Microsoft YaHei UI", "Microsoft YaHei", system-ui, sans-serif',
    'source-han': '"Source Han Sans SC", "思源黑体", "Noto Sans CJK SC", "Noto Sans SC", "PingFang SC", "Microsoft YaHei", sans-serif',
    yahei: '"Microsoft YaHei UI", "Microsoft YaHei", "微软雅黑", "PingFang SC", sans-serif',
    serif: '"Noto Serif CJK SC", "Source Han Serif SC", "思源宋体", "Songti SC", "SimSun", Georgia, serif',
    mono: '"JetBrains Mono", "MiSans", "PingFang SC", "Microsoft YaHei", ui-monospace, monospace',
  };
  const CUSTOM_FONT_TAIL = ', "Inter", "PingFang SC", "Microsoft YaHei", sans-serif';

  function appearanceValue(name) {
    const spec = APPEARANCE[name];
    const v = storageGet(spec.key);
    return spec.values.includes(v) ? v : spec.def;
  }

  function markActive(name, value) {
    const spec = APPEARANCE[name];
    for (const v of spec.values) {
      const el = byId(spec.prefix + v);
      if (el) el.classList.toggle('active', v === value);
    }
  }

  function setAppearance(name, value, attr) {
    const spec = APPEARANCE[name];
    const v = spec.values.includes(value) ? value : spec.def;
    storageSet(spec.key, v);
    applyAppearanceValue(name, v, attr);
    return v;
  }

  function applyAppearanceValue(name, v, attr) {
    const root = document.documentElement;
    if (name === 'theme' && v === 'system') root.removeAttribute('data-theme');
    else root.setAttribute(attr, v);
    markActive(name, v);
  }

  function setTheme(v) { setAppearance('theme', v, 'data-theme'); }
  function setSkin(v) { setAppearance('skin', v, 'data-skin'); }
  function setAccent(v) { setAppearance('accent', v, 'data-accent'); }
  function setUiScale(v) { setAppearance('scale', String(v), 'data-scale'); }
  function setMotion(v) { setAppearance('motion', v, 'data-motion'); }

  function setUiFont(v) {
    const font = APPEARANCE.font.values.includes(v) ? v : 'bundled';
    storageSet(APPEARANCE.font.key, font);
    applyFontStack();
    if (font === 'custom') {
      const field = byId('uiFontCustom');
      if (field) field.focus();
    }
  }

  function setCustomUiFont(text) {
    storageSet(FONT_CUSTOM_KEY, text === undefined || text === null ? '' : String(text));
    applyFontStack();
  }

  // The custom font text as a stack: characters that could end the declaration or open markup go.
  function customFontStack(text) {
    const clean = String(text || '').replace(/[;{}<>]/g, '').trim();
    return clean ? clean + CUSTOM_FONT_TAIL : '';
  }

  function applyFontStack() {
    const font = appearanceValue('font');
    const custom = storageGet(FONT_CUSTOM_KEY) || '';
    let stack = FONT_STACKS[font] || FONT_STACKS.bundled;
    if (font === 'custom') stack = customFontStack(custom) || FONT_STACKS.bundled;
    document.documentElement.style.setProperty('--font-sans', stack);
    const select = byId('uiFontSelect');
    if (select) select.value = font;
    const field = byId('uiFontCustom');
    if (field) {
      field.hidden = font !== 'custom';
      if (document.activeElement !== field) field.value = custom;
    }
  }

  function applyAllAppearance() {
    applyAppearanceValue('theme', appearanceValue('theme'), 'data-theme');
    applyAppearanceValue('skin', appearanceValue('skin'), 'data-skin');
    applyAppearanceValue('accent', appearanceValue('accent'), 'data-accent');
    applyAppearanceValue('scale', appearanceValue('scale'), 'data-scale');
    applyAppearanceValue('motion', appearanceValue('motion'), 'data-motion');
    applyFontStack();
  }

  function resetAppearance() {
    setSkin('comfort');
    setTheme('system');
    setAccent('ink');
    setUiScale('100');
    setMotion('standard');
    storageRemove(FONT_CUSTOM_KEY);
    setUiFont('bundled');
    toast('已恢复默认外观设置');
  }


  pageActions.define({
    setTheme: (el) => setTheme(el.dataset.arg),
    setSkin: (el) => setSkin(el.dataset.arg),
    setAccent: (el) => setAccent(el.dataset.arg),
    setUiScale: (el) => setUiScale(el.dataset.arg),
    setMotion: (el) => setMotion(el.dataset.arg),
    resetAppearance: () => resetAppearance(),
  });

  (function installFontListeners() {
    const select = byId('uiFontSelect');
    if (select) select.addEventListener('change', () => setUiFont(select.value));
    const custom = byId('uiFontCustom');
    if (custom) custom.addEventListener('input', () => setCustomUiFont(custom.value));
  })();

  return { applyAllAppearance, setAccent, setMotion, setSkin, setTheme, setUiFont, setUiScale };
});
