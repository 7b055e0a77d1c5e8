pageParts.define('i18n/rows_shell', () => {
  // The title bar, the sidebar and navigation.
  const SHELL_ROWS = [
    ['会话', 'Sessions'],
    ['智能体', 'Agents'],
    ['设备连接', 'Devices'],
    ['云端中继', 'Cloud Relay'],
    ['设置', 'Settings'],
    ['返回工作台', 'Back to workspace'],
    ['偏好设置', 'Preferences'],
    ['通用', 'General'],
    ['外观', 'Appearance'],
    ['服务与目录', 'Service & folders'],
    ['管理授权代码目录、本地监听端口、下载加速代理与本地 API 网关', 'Allowed folders, listen port, download proxy and local API gateway'],
    ['授权项目目录', 'Allowed folders'],
    ['网络与端口', 'Network & port'],
    ['本地 API', 'Local API'],
    ['本机工作区', 'Local workspace'],
    // Title bar tooltips.
    ['展开/收起侧边栏', 'Show or hide the sidebar'],
    ['检查 Quorvane AI 客户端更新', 'Check for Quorvane AI updates'],
    ['最小化', 'Minimize'],
    ['最大化/还原', 'Maximize / restore'],
    ['最小化到托盘', 'Hide to tray'],
    // Connection state (host box, pairing dialog).
    ['无法连接 Bridge', 'Bridge unreachable'],
    ['无法连接 Bridge，正在重试…', 'Bridge unreachable, retrying…'],
    ['Bridge 拒绝了本页的令牌，请刷新页面', 'The bridge refused this page’s token. Reload the page'],
    ['无法连接 Bridge，恢复后会自动刷新二维码', 'Bridge unreachable. The QR code refreshes once it is back'],
    // Toasts, task card.
    ['已刷新', 'Refreshed'],
    ['（可在右上角「设置」中固定自定义端口）', ' (a fixed port can be set under Settings, top right)'],
    ['连接断开', 'Connection lost'],
    ['已绑定新设备', 'New device paired'],
    ['关闭提示', 'Dismiss'],
  ];

  return { SHELL_ROWS };
});
