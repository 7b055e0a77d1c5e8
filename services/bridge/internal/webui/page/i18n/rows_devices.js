pageParts.define('i18n/rows_devices', () => {
  // Devices and pairing.
  const DEVICE_ROWS = [
    ['已绑定设备', 'Paired devices'],
    ['+ 扫码绑定新设备', '+ Pair new device'],
    ['扫码绑定新设备', 'Pair new device'],
    ['局域网', 'LAN'],
    ['刷新二维码', 'Refresh QR'],
    ['复制链接', 'Copy link'],
    ['已过期', 'Expired'],
    ['使用手机端扫码，或复制配对链接手动导入（支持多台手机 / 平板同时绑定）', 'Scan with the mobile app, or copy the pairing link (several phones / tablets can pair)'],
    ['本机 ADB 设备', 'Local ADB devices'],
    ['吊销', 'Revoke'],
    ['刚刚活跃', 'Active now'],
    ['在线', 'Online'],
    ['型号', 'Model'],
    ['代号', 'Codename'],
    ['活跃', 'Active'],
    ['暂无已绑定设备，点击扫码绑定你的手机或平板', 'No paired devices yet. Scan to pair your phone or tablet'],
    ['立即扫码绑定', 'Pair now'],
    ['产品', 'Product'],
    ['已吊销设备', 'Device revoked'],
    ['吊销失败', 'Revoke failed'],
    ['已切换为局域网直连配对码', 'Switched to a LAN pairing code'],
    ['已切换为云端中继配对码', 'Switched to a relay pairing code'],
    ['配对码已刷新', 'Pairing code refreshed'],
    ['已复制配对链接', 'Pairing link copied'],
    ['中继当前无法连接，手机暂时无法用此配对码绑定：', 'The relay cannot be reached now, so phones cannot pair with this code yet: '],
  ];

  return { DEVICE_ROWS };
});
