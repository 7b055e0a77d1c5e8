#pragma once
// The texts that installs and runtimes show: the install dialog's progress lines and outcomes,
// the failures of downloads, archives and the installers, and the agent terminal's refusals.
// They are the system's own words (Chinese); the console's English page looks each one up in its
// dictionary (i18n/rows_bridge.js), so a text reworded here needs its row there as well.
// Texts with `{}` are fmt format strings; the others are sent as they stand, some joined with a
// cause or a name after them.

namespace quorvane::provider::texts {

// Refusals of an install road, and a component already being installed.
inline constexpr char kNoCliInstall[] = "该智能体不支持 CLI 一键安装，请前往官网下载";
inline constexpr char kNoDesktopInstall[] = "该智能体暂不支持一键安装桌面版，请前往官网下载";
inline constexpr char kNoNpm[] = "未检测到 npm，请先安装 Node.js LTS 后再重试";
inline constexpr char kNoNpmForUninstall[] = "未检测到 npm，无法执行 CLI 卸载";
inline constexpr char kNoWinget[] =
    "当前系统未检测到 Windows 包管理器 (winget)，请点击下方按钮前往官网下载桌面版安装包";
inline constexpr char kSystemManaged[] = "该软件由系统或独立安装程序管理，请在系统「应用和功能」中卸载";
inline constexpr char kNoPowerShell[] = "未找到 PowerShell，请前往 {} 下载安装";
inline constexpr char kComponentBusy[] = "该组件正在安装或升级中，请稍候";

// The install roads' progress and outcomes.
inline constexpr char kSettingUpNode[] = "正在自动配置官方 Node.js LTS 运行环境...";
inline constexpr char kNodeReady[] = "Node.js {} 已就绪！";
inline constexpr char kSettingUpGit[] = "正在配置官方 Git...";
inline constexpr char kGitReady[] = "Git 已配置完成！";
inline constexpr char kDesktopFromFeed[] = "正在从官方源下载并安装 {} 桌面版...";
inline constexpr char kDesktopInstallFailed[] = "桌面版安装失败: ";
inline constexpr char kDesktopVersionInstalled[] = "{} 桌面版 v{} 安装完成！";
inline constexpr char kDesktopWithWinget[] = "正在通过微软官方包管理器 (winget) 安装 {} 桌面版...";
inline constexpr char kUninstalling[] = "正在卸载 {} ...";
inline constexpr char kInstallingAgy[] = "正在通过官方脚本安装 Antigravity CLI (agy)...";
inline constexpr char kStartInstallerFailed[] = "启动安装进程失败: ";
inline constexpr char kNodeFirst[] = "[1/2] 未检测到 Node.js/npm，先自动配置内置官方 Node.js LTS...";
inline constexpr char kNodeSetupFailed[] = "自动配置 Node.js 失败: ";
inline constexpr char kNodeReadyInstalling[] = "[2/2] Node.js 已就绪，正在安装 {} ...";
inline constexpr char kReinstalling[] = "正在覆盖重装 {} ...";
inline constexpr char kInstalling[] = "正在下载并安装 {} ...";
inline constexpr char kGlobalCopyUninstalling[] = "检测到系统全局副本，继续卸载 {} ...";
inline constexpr char kDesktopInstalled[] = "{} 桌面版安装完成！";
inline constexpr char kUninstalledCopyLeft[] = "{} 已从 npm 目录卸载，但检测到独立安装副本，请在系统应用管理中移除";
inline constexpr char kUninstalled[] = "{} 已彻底卸载！";
inline constexpr char kReinstalled[] = "{} 已覆盖重装完成！";
inline constexpr char kInstalled[] = "{} 安装/升级完成！";
// A failed action: "<verb>失败: <cause>".
inline constexpr char kActionFailed[] = "{}失败: {}";
inline constexpr char kVerbDesktopInstall[] = "桌面版安装";
inline constexpr char kVerbUninstall[] = "卸载";
inline constexpr char kVerbReinstall[] = "重装";
inline constexpr char kVerbInstall[] = "安装";

// The managed Node.js runtime.
inline constexpr char kNodeArchUnsupported[] = "暂不支持当前 CPU 架构 ({}/{})，请前往 {} 手动下载";
inline constexpr char kNodeSystemUnsupported[] = "暂不支持自动安装当前系统 ({})";
inline constexpr char kInstallDirNotWritable[] = "安装目录不可写，请先更改运行目录: {}";
inline constexpr char kNodeLookingUp[] = "正在查询官方 Node.js LTS 版本：";
inline constexpr char kSourceFallback[] = "源不可达，自动切换备用源...";
inline constexpr char kNodeListFailed[] = "无法获取 Node.js 官方版本列表（请检查网络/代理或手动前往 {} 安装）: {}";
inline constexpr char kDownloadingPackage[] = "正在下载官方包：";
inline constexpr char kPackageHashFailed[] = "安装包 SHA-256 校验未通过（可能下载不完整或被劫持），已自动清理，请重试";
inline constexpr char kUnpackingTo[] = "校验通过，正在解压至 ";
inline constexpr char kNodeCannotRun[] = "Node.js 已解压但无法执行（可能被安全软件拦截），请放行 {} 或手动安装: {}";
inline constexpr char kNodeActivateFailed[] = "激活 Node.js 目录失败（请关闭占用中的终端后重试）: {}";
inline constexpr char kBundledNodeReady[] = "内置 Node.js {} 已就绪（路径：{}）";

// The managed Git.
inline constexpr char kMinGitDownloadFailed[] = "下载便携版 MinGit 失败（可前往 {} 手动安装）: {}";
inline constexpr char kGitWithWinget[] = "检测到 winget，正在静默安装官方 Git for Windows...";
inline constexpr char kGitInstalled[] = "Git 安装完成：";
inline constexpr char kWingetToMinGit[] = "winget 安装未完成，自动切换官方便携 MinGit 免安装模式...";
inline constexpr char kNoPortableGit[] = "未配置便携 Git 安装包 (sources.json gitPortableFile)";
inline constexpr char kBadPortableGitName[] = "便携 Git 安装包文件名无效 (sources.json gitPortableFile): ";
inline constexpr char kNoPortableGitHash[] = "未配置便携 Git 安装包的 SHA-256 (sources.json gitPortableSha256)";
inline constexpr char kDownloadingMinGit[] = "正在下载官方便携版 MinGit：";
inline constexpr char kDownloadFallback[] = "当前下载源不可达，切换备用源...";
inline constexpr char kUnpackingMinGit[] = "正在解压 MinGit 至 ";
inline constexpr char kMinGitCannotRun[] = "MinGit 已解压但无法执行，请检查安全软件拦截: {}";
inline constexpr char kBundledGitReady[] = "内置便携 Git 已就绪：";

// Desktop apps from their official feed, and the agent terminal.
inline constexpr char kBadFeedURL[] = "无效的官方源地址";
inline constexpr char kBadInstallerPath[] = "无效的安装包相对路径";
inline constexpr char kFeedWithoutInstaller[] = "官方更新源中未找到安装包下载地址";
inline constexpr char kNotHttps[] = "拒绝非 HTTPS 下载地址: {}";
inline constexpr char kReadingFeed[] = "正在读取官方最新安装包清单: ";
inline constexpr char kFeedUnreachable[] = "无法连接官方源: {}";
inline constexpr char kFeedStatus[] = "官方源返回 HTTP {}";
inline constexpr char kFeedVersion[] = "已解析官方版本 v{}，开始高速下载安装包...";
inline constexpr char kInstallerStatus[] = "安装包下载失败 (HTTP {})";
inline constexpr char kInstallerProgress[] = "下载进度: {}% ({:.1f} / {:.1f} MB)";
inline constexpr char kInstallerDownloadFailed[] = "下载安装包失败: {}";
inline constexpr char kInstallerDownloadCut[] = "下载中断: {}";
inline constexpr char kInstallerNoReply[] = "下载安装包失败: no reply";
inline constexpr char kSha512Mismatch[] = "SHA-512 完整性校验不匹配，已中止安装";
inline constexpr char kSha512Passed[] = "SHA-512 官方完整性校验通过 ✓";
inline constexpr char kSilentInstall[] = "正在静默安装桌面客户端（请稍候，约 10~30 秒）...";
inline constexpr char kInstallerExited[] = "安装程序退出异常: {} ({})";
inline constexpr char kNoAgentTerminal[] = "不支持打开该智能体终端: {}";
inline constexpr char kNoDisplay[] = "没有可用的图形显示（DISPLAY 未设置），无法打开终端窗口";

// Downloads and archives.
inline constexpr char kTempFileNotWritable[] = "无法写入临时文件，请检查安装目录权限或磁盘空间: {}";
inline constexpr char kDiskWriteFailed[] = "写入磁盘失败（磁盘空间可能不足）: {}";
inline constexpr char kDownloadProgress[] = "下载中 {}% ({:.1f} / {:.1f} MB)";
inline constexpr char kDownloadStatus[] = "下载失败 (HTTP {})";
inline constexpr char kDownloadCut[] = "下载中断（网络不稳定或代理断开）: {}";
inline constexpr char kArchiveTooLarge[] = "压缩包解压后超过 {} 的上限（压缩包本身 {}），可能已损坏或被篡改，已停止解压";
inline constexpr char kZipDamaged[] = "ZIP 压缩包损坏或无法打开: {}";
inline constexpr char kTarDamaged[] = "TAR.GZ 压缩包损坏: {}";

}  // namespace quorvane::provider::texts
