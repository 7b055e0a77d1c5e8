#pragma once
// The texts that installs and runtimes show: the install dialog's progress lines and outcomes,
// the failures of downloads, archives and the installers, and the agent terminal's refusals.
// They are the system's own words (Chinese). Each has a stable code, and its fields are named
// ("{version}"): what the console gets carries the code and the fields' values beside the words,
// and the page words it from its row of the code (i18n/rows_codes.js), in either language.

#include "base/text.h"

namespace quorvane::provider::texts {

// Refusals of an install road, and a component already being installed.
inline constexpr base::TextDef kNoCliInstall{"install.noCliInstall", "该智能体不支持 CLI 一键安装，请前往官网下载"};
inline constexpr base::TextDef kNoDesktopInstall{"install.noDesktopInstall", "该智能体暂不支持一键安装桌面版，请前往官网下载"};
inline constexpr base::TextDef kNoNpm{"install.noNpm", "未检测到 npm，请先安装 Node.js LTS 后再重试"};
inline constexpr base::TextDef kNoNpmForUninstall{"install.noNpmForUninstall", "未检测到 npm，无法执行 CLI 卸载"};
inline constexpr base::TextDef kNoWinget{"install.noWinget", "当前系统未检测到 Windows 包管理器 (winget)，请点击下方按钮前往官网下载桌面版安装包"};
inline constexpr base::TextDef kSystemManaged{"install.systemManaged", "该软件由系统或独立安装程序管理，请在系统「应用和功能」中卸载"};
inline constexpr base::TextDef kNoPowerShell{"install.noPowerShell", "未找到 PowerShell，请前往 {url} 下载安装"};
inline constexpr base::TextDef kComponentBusy{"install.componentBusy", "该组件正在安装或升级中，请稍候"};

// The install roads' progress and outcomes.
inline constexpr base::TextDef kSettingUpNode{"install.settingUpNode", "正在自动配置官方 Node.js LTS 运行环境..."};
inline constexpr base::TextDef kNodeReady{"install.nodeReady", "Node.js {version} 已就绪！"};
inline constexpr base::TextDef kSettingUpGit{"install.settingUpGit", "正在配置官方 Git..."};
inline constexpr base::TextDef kGitReady{"install.gitReady", "Git 已配置完成！"};
inline constexpr base::TextDef kDesktopFromFeed{"install.desktopFromFeed", "正在从官方源下载并安装 {agent} 桌面版..."};
inline constexpr base::TextDef kDesktopInstallFailed{"install.desktopInstallFailed", "桌面版安装失败: {cause}"};
inline constexpr base::TextDef kDesktopVersionInstalled{"install.desktopVersionInstalled", "{agent} 桌面版 v{version} 安装完成！"};
inline constexpr base::TextDef kDesktopWithWinget{"install.desktopWithWinget", "正在通过微软官方包管理器 (winget) 安装 {name} 桌面版..."};
inline constexpr base::TextDef kUninstalling{"install.uninstalling", "正在卸载 {name} ..."};
inline constexpr base::TextDef kInstallingAgy{"install.installingAgy", "正在通过官方脚本安装 Antigravity CLI (agy)..."};
inline constexpr base::TextDef kStartInstallerFailed{"install.startInstallerFailed", "启动安装进程失败: {cause}"};
inline constexpr base::TextDef kNodeFirst{"install.nodeFirst", "[1/2] 未检测到 Node.js/npm，先自动配置内置官方 Node.js LTS..."};
inline constexpr base::TextDef kNodeSetupFailed{"install.nodeSetupFailed", "自动配置 Node.js 失败: {cause}"};
inline constexpr base::TextDef kNodeReadyInstalling{"install.nodeReadyInstalling", "[2/2] Node.js 已就绪，正在安装 {package} ..."};
inline constexpr base::TextDef kReinstalling{"install.reinstalling", "正在覆盖重装 {package} ..."};
inline constexpr base::TextDef kInstalling{"install.installing", "正在下载并安装 {package} ..."};
inline constexpr base::TextDef kGlobalCopyUninstalling{"install.globalCopyUninstalling", "检测到系统全局副本，继续卸载 {name} ..."};
inline constexpr base::TextDef kDesktopInstalled{"install.desktopInstalled", "{name} 桌面版安装完成！"};
inline constexpr base::TextDef kUninstalledCopyLeft{"install.uninstalledCopyLeft", "{name} 已从 npm 目录卸载，但检测到独立安装副本，请在系统应用管理中移除"};
inline constexpr base::TextDef kUninstalled{"install.uninstalled", "{name} 已彻底卸载！"};
inline constexpr base::TextDef kReinstalled{"install.reinstalled", "{name} 已覆盖重装完成！"};
inline constexpr base::TextDef kInstalled{"install.installed", "{name} 安装/升级完成！"};
// A failed action: "<verb>失败: <cause>".
inline constexpr base::TextDef kActionFailed{"install.actionFailed", "{verb}失败: {cause}"};
inline constexpr base::TextDef kVerbDesktopInstall{"install.verbDesktopInstall", "桌面版安装"};
inline constexpr base::TextDef kVerbUninstall{"install.verbUninstall", "卸载"};
inline constexpr base::TextDef kVerbReinstall{"install.verbReinstall", "重装"};
inline constexpr base::TextDef kVerbInstall{"install.verbInstall", "安装"};

// The managed Node.js runtime.
inline constexpr base::TextDef kNodeArchUnsupported{"install.nodeArchUnsupported", "暂不支持当前 CPU 架构 ({system}/{arch})，请前往 {url} 手动下载"};
inline constexpr base::TextDef kNodeSystemUnsupported{"install.nodeSystemUnsupported", "暂不支持自动安装当前系统 ({system})"};
inline constexpr base::TextDef kInstallDirNotWritable{"install.installDirNotWritable", "安装目录不可写，请先更改运行目录: {cause}"};
inline constexpr base::TextDef kNodeLookingUp{"install.nodeLookingUp", "正在查询官方 Node.js LTS 版本：{source}"};
inline constexpr base::TextDef kSourceFallback{"install.sourceFallback", "源不可达，自动切换备用源..."};
inline constexpr base::TextDef kNodeListFailed{"install.nodeListFailed", "无法获取 Node.js 官方版本列表（请检查网络/代理或手动前往 {host} 安装）: {cause}"};
inline constexpr base::TextDef kDownloadingPackage{"install.downloadingPackage", "正在下载官方包：{file}"};
inline constexpr base::TextDef kPackageHashFailed{"install.packageHashFailed", "安装包 SHA-256 校验未通过（可能下载不完整或被劫持），已自动清理，请重试"};
inline constexpr base::TextDef kUnpackingTo{"install.unpackingTo", "校验通过，正在解压至 {path}"};
inline constexpr base::TextDef kNodeCannotRun{"install.nodeCannotRun", "Node.js 已解压但无法执行（可能被安全软件拦截），请放行 {path} 或手动安装: {cause}"};
inline constexpr base::TextDef kNodeActivateFailed{"install.nodeActivateFailed", "激活 Node.js 目录失败（请关闭占用中的终端后重试）: {cause}"};
inline constexpr base::TextDef kBundledNodeReady{"install.bundledNodeReady", "内置 Node.js {version} 已就绪（路径：{path}）"};

// The managed Git.
inline constexpr base::TextDef kMinGitDownloadFailed{"install.minGitDownloadFailed", "下载便携版 MinGit 失败（可前往 {host} 手动安装）: {cause}"};
inline constexpr base::TextDef kGitWithWinget{"install.gitWithWinget", "检测到 winget，正在静默安装官方 Git for Windows..."};
inline constexpr base::TextDef kGitInstalled{"install.gitInstalled", "Git 安装完成：{path}"};
inline constexpr base::TextDef kWingetToMinGit{"install.wingetToMinGit", "winget 安装未完成，自动切换官方便携 MinGit 免安装模式..."};
inline constexpr base::TextDef kNoPortableGit{"install.noPortableGit", "未配置便携 Git 安装包 (sources.json gitPortableFile)"};
inline constexpr base::TextDef kBadPortableGitName{"install.badPortableGitName", "便携 Git 安装包文件名无效 (sources.json gitPortableFile): {file}"};
inline constexpr base::TextDef kNoPortableGitHash{"install.noPortableGitHash", "未配置便携 Git 安装包的 SHA-256 (sources.json gitPortableSha256)"};
inline constexpr base::TextDef kDownloadingMinGit{"install.downloadingMinGit", "正在下载官方便携版 MinGit：{file}"};
inline constexpr base::TextDef kDownloadFallback{"install.downloadFallback", "当前下载源不可达，切换备用源..."};
inline constexpr base::TextDef kUnpackingMinGit{"install.unpackingMinGit", "正在解压 MinGit 至 {path}"};
inline constexpr base::TextDef kMinGitCannotRun{"install.minGitCannotRun", "MinGit 已解压但无法执行，请检查安全软件拦截: {cause}"};
inline constexpr base::TextDef kBundledGitReady{"install.bundledGitReady", "内置便携 Git 已就绪：{version}"};

// Desktop apps from their official feed, and the agent terminal.
inline constexpr base::TextDef kBadFeedURL{"install.badFeedURL", "无效的官方源地址"};
inline constexpr base::TextDef kBadInstallerPath{"install.badInstallerPath", "无效的安装包相对路径"};
inline constexpr base::TextDef kFeedWithoutInstaller{"install.feedWithoutInstaller", "官方更新源中未找到安装包下载地址"};
inline constexpr base::TextDef kNotHttps{"install.notHttps", "拒绝非 HTTPS 下载地址: {url}"};
inline constexpr base::TextDef kReadingFeed{"install.readingFeed", "正在读取官方最新安装包清单: {url}"};
inline constexpr base::TextDef kFeedUnreachable{"install.feedUnreachable", "无法连接官方源: {cause}"};
inline constexpr base::TextDef kFeedStatus{"install.feedStatus", "官方源返回 HTTP {status}"};
inline constexpr base::TextDef kFeedVersion{"install.feedVersion", "已解析官方版本 v{version}，开始高速下载安装包..."};
inline constexpr base::TextDef kInstallerStatus{"install.installerStatus", "安装包下载失败 (HTTP {status})"};
inline constexpr base::TextDef kInstallerProgress{"install.installerProgress", "下载进度: {percent}% ({done} / {total} MB)"};
inline constexpr base::TextDef kInstallerDownloadFailed{"install.installerDownloadFailed", "下载安装包失败: {cause}"};
inline constexpr base::TextDef kInstallerDownloadCut{"install.installerDownloadCut", "下载中断: {cause}"};
inline constexpr base::TextDef kInstallerNoReply{"install.installerNoReply", "下载安装包失败: no reply"};
inline constexpr base::TextDef kSha512Mismatch{"install.sha512Mismatch", "SHA-512 完整性校验不匹配，已中止安装"};
inline constexpr base::TextDef kSha512Passed{"install.sha512Passed", "SHA-512 官方完整性校验通过 ✓"};
inline constexpr base::TextDef kSilentInstall{"install.silentInstall", "正在静默安装桌面客户端（请稍候，约 10~30 秒）..."};
inline constexpr base::TextDef kInstallerExited{"install.installerExited", "安装程序退出异常: {cause} ({output})"};
inline constexpr base::TextDef kNoAgentTerminal{"install.noAgentTerminal", "不支持打开该智能体终端: {agent}"};
inline constexpr base::TextDef kNoDisplay{"install.noDisplay", "没有可用的图形显示（DISPLAY 未设置），无法打开终端窗口"};

// Downloads and archives.
inline constexpr base::TextDef kTempFileNotWritable{"install.tempFileNotWritable", "无法写入临时文件，请检查安装目录权限或磁盘空间: {cause}"};
inline constexpr base::TextDef kDiskWriteFailed{"install.diskWriteFailed", "写入磁盘失败（磁盘空间可能不足）: {cause}"};
inline constexpr base::TextDef kDownloadProgress{"install.downloadProgress", "下载中 {percent}% ({done} / {total} MB)"};
inline constexpr base::TextDef kDownloadStatus{"install.downloadStatus", "下载失败 (HTTP {status})"};
inline constexpr base::TextDef kDownloadCut{"install.downloadCut", "下载中断（网络不稳定或代理断开）: {cause}"};
inline constexpr base::TextDef kArchiveTooLarge{"install.archiveTooLarge", "压缩包解压后超过 {limit} 的上限（压缩包本身 {size}），可能已损坏或被篡改，已停止解压"};
inline constexpr base::TextDef kZipDamaged{"install.zipDamaged", "ZIP 压缩包损坏或无法打开: {cause}"};
inline constexpr base::TextDef kTarDamaged{"install.tarDamaged", "TAR.GZ 压缩包损坏: {cause}"};

}  // namespace quorvane::provider::texts
