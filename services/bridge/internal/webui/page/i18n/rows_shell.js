
  // The title bar, the sidebar and navigation.
  var SHELL_ROWS = [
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
  ];
