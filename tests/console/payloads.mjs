// Outside text that would run a handler or close a script if a view put it into markup, shared by
// every view's escaping table. Each payload pushes its number to window.__pwned when it runs.
// `core` is what must show literally; for the fenced payload that is the markup inside the fence.
export const PAYLOADS = [
  { name: 'img', text: '<img src=x onerror="window.__pwned.push(1)">' },
  { name: 'svg', text: '"><svg onload="window.__pwned.push(2)">' },
  { name: 'script', text: '</script><script>window.__pwned.push(3)</script>' },
  { name: 'fence', text: '```html\n<b id="fenced" onmouseover="window.__pwned.push(4)">markup</b>\n```', core: '<b id="fenced" onmouseover="window.__pwned.push(4)">markup</b>' },
].map((x) => ({ ...x, core: x.core ?? x.text, oneLine: !x.text.includes('\n'), fileName: !/[\n/]/.test(x.text) }));

