// Starts the page once the spine and every view are defined.

  show('empty');
  renderStatus();
  refresh().then(() => {
    if (gone) return;
    if (S.checkUpdate) S.checkUpdate();
    const m = /thread=(\d+)/.exec(window.location.hash);
    if (m && S.openThread) S.openThread(Number(m[1]));
    poll();
  });
  setInterval(() => { if (!gone && S.state) renderStatus(); }, 30000);
