pageParts.define('i18n/rows_bridge', () => {
  // The bridge's own fixed texts that the console shows without a code (risk reasons, statuses
  // and tool steps of a turn, agents' sign-in and missing-CLI hints, relay profiles, what the
  // SSH panel's commands echo, project groups), in English. A text that comes with a code is
  // worded from its row in i18n/rows_codes.js instead, and has no row or pattern here.
  // Only the fixed part is translated: a command, a name, a path, a version, an exit status or a
  // cause (itself translated when it is one of these texts) stays as it came.
  const BRIDGE_ROWS = [
    // Risk reasons of the approval cards.
    ['强制递归删除文件 (rm -rf)', 'Forced recursive file deletion (rm -rf)'],
    ['强制递归删除目录 (Remove-Item / del)', 'Forced recursive folder deletion (Remove-Item / del)'],
    ['强制推送覆盖远端分支 (git push --force)', 'Force push overwriting a remote branch (git push --force)'],
    ['强制重置工作区丢弃本地改动 (git reset --hard)', 'Hard reset discarding local changes (git reset --hard)'],
    ['永久清理未跟踪文件 (git clean -f)', 'Permanent removal of untracked files (git clean -f)'],
    ['破坏性数据库表/库删除操作 (DROP/TRUNCATE)', 'Destructive database table/database drop (DROP/TRUNCATE)'],
    ['删除 Kubernetes 资源 (kubectl delete)', 'Deleting Kubernetes resources (kubectl delete)'],
    ['清理 Docker 镜像与容器数据 (docker system prune)', 'Pruning Docker images and container data (docker system prune)'],
    ['磁盘格式化或底层覆写命令', 'Disk format or low-level overwrite command'],
    ['系统关机或重启命令', 'System shutdown or reboot command'],
    ['递归放开全目录 777 权限', 'Recursive 777 permissions on a whole folder'],
    // Turns: approvals, statuses, steps, failures.
    ['高风险操作审批', 'Approval of a risky operation'],
    ['远程终端高危命令', 'Risky remote terminal command'],
    ['已拒绝高风险操作', 'Risky operation rejected'],
    ['Bridge 已退出，任务随之结束', 'The bridge shut down, which ended the task'],
    ['已拒绝执行高风险命令', 'Risky command rejected'],
    ['审批超时（5分钟未响应）', 'Approval timed out (no answer in 5 minutes)'],
    ['✅ 审批已通过，继续执行中...', '✅ Approved, continuing...'],
    ['✅ 审批已通过，开始执行...', '✅ Approved, running...'],
    ['^C 已中断', '^C interrupted'],
    ['⏱ 命令执行超时已终止', '⏱ Command timed out and was stopped'],
    ['正在修改工作区文件', 'Editing workspace files'],
    ['正在深度推理...', 'Reasoning...'],
    ['codex app-server 进程意外退出，请重试', 'The codex app-server process exited unexpectedly; try again'],
    ['Codex 回合执行失败', 'The Codex turn failed'],
    ['已通过官方 `codex queue` 将你的指令加入该 Codex 会话队列，电脑端正在按序处理。',
      'Your prompt was added to this Codex session\'s queue with the official `codex queue`; the computer processes it in order.'],
    ['检测到桌面端占用锁，尝试通过 codex queue 排队投递...', 'The desktop app holds the lock; trying to queue through codex queue...'],
    ['未检测到 codex CLI，请先安装并登录 Codex', 'The codex CLI was not found. Install Codex and sign in first'],
    ['Codex 默认模型', 'Codex default model'],
    ['未检测到 claude CLI，请在电脑端安装 Claude Code 后重试', 'The claude CLI was not found. Install Claude Code on the computer and try again'],
    ['该 Codex 会话正被电脑端 Codex App 占用写入锁，请先在桌面端关闭/切换该会话，或使用「主机 → 官方远控」中的 Codex 官方 Remote',
      'The Codex app on the computer holds this session\'s write lock. Close or switch the session there, or use the official Codex Remote under "Host → Official remote"'],
    ['检测到电脑端新对话，正在热重载 Codex 上下文...', 'New conversation on the computer, reloading the Codex context...'],
    // Relay profiles.
    ['未找到该中继配置', 'No such relay profile'],
    ['中继密钥不能包含控制字符', 'The relay secret may not contain control characters'],
    // Agents: missing CLIs, sign-in, custom agents.
    ['未检测到 agy CLI，请在电脑端安装 Antigravity CLI 后重试', 'The agy CLI was not found. Install the Antigravity CLI on the computer and try again'],
    ['未检测到 OpenCode CLI，请先安装 OpenCode Desktop 或 opencode CLI', 'The OpenCode CLI was not found. Install OpenCode Desktop or the opencode CLI first'],
    ['未检测到 DeepSeek Harness (dsh)，请先安装 DeepSeek Harness 桌面端或 dsh CLI',
      'DeepSeek Harness (dsh) was not found. Install the DeepSeek Harness desktop app or the dsh CLI first'],
    ['未检测到 codebuddy / workbuddy CLI，请安装 WorkBuddy 桌面端或运行: npm i -g @tencent-ai/codebuddy-code',
      'The codebuddy / workbuddy CLI was not found. Install the WorkBuddy desktop app or run: npm i -g @tencent-ai/codebuddy-code'],
    ['未检测到 codebuddy / workbuddy CLI，请先安装: npm i -g @tencent-ai/codebuddy-code',
      'The codebuddy / workbuddy CLI was not found. Install it first: npm i -g @tencent-ai/codebuddy-code'],
    ['WorkBuddy CLI 尚未授权登录（桌面客户端凭证与命令行隔离）。请在本机终端运行 codebuddy 完成 /login 登录，或配置 CODEBUDDY_API_KEY 环境变量后重试。',
      'The WorkBuddy CLI is not signed in (the desktop app\'s sign-in is not shared with the command line). Run codebuddy in a terminal on this computer and sign in with /login, or set the CODEBUDDY_API_KEY environment variable, then try again.'],
    // Sessions without a project.
    ['未分组', 'Ungrouped'],
    // The relay SSH panel: what its commands echo.
    ['安装脚本 SHA-256 校验失败，已拒绝执行', 'The install script failed its SHA-256 check; it was not run'],
    ['未找到 quorvane-relay 日志', 'No quorvane-relay log found'],
    ['[输出过长，仅保留最后 1 MiB]', '[Output too long, only the last 1 MiB kept]'],
  ];

  // Texts with a variable part: [pattern, English]; `$n` in the English is the pattern's n-th
  // part as it came, `%n` the same part translated when it is one of these texts itself. Every
  // such text of this bridge has a code now; a pattern belongs here only for a text without one.
  const BRIDGE_PATTERNS = [];

  return { BRIDGE_PATTERNS, BRIDGE_ROWS };
});
