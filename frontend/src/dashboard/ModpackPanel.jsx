import './modpack.css';
import { BusyButton } from '../BusyButton.jsx';
import { bytesText, countText, detailText, progressPercent, STATUS_LABELS } from './useModpackPanel.js';

const FILE_ROWS = 8;

const FILE_STATUS = {
  ok: ['Ready', 'online'],
  missing: ['Missing', 'offline'],
  changed: ['Changed', 'maintenance'],
  invalidManifest: ['Manifest issue', 'maintenance'],
};

function MinecraftIdentity({ user, panel }) {
  let name = '';
  let source = '';
  if (user?.minecraftName) {
    name = user.minecraftName;
    source = 'Veskor account';
  } else if (panel.localProfile?.name) {
    name = panel.localProfile.name;
    source = panel.localProfile.source;
  }
  return (
    <div className="identity-box">
      <span className="eyebrow">Minecraft Name</span>
      <strong>{name || (panel.detecting ? 'Checking local launcher...' : 'Not linked yet')}</strong>
      <p>
        {name
          ? `Found from ${source}.`
          : 'Veskor did not return a Minecraft name, and the local Minecraft Launcher profile was not found yet.'}
      </p>
    </div>
  );
}

export function ModpackPanel({ user, panel, nowPlaying }) {
  const { status, result, progress, error, verifying, installing, opening } = panel;
  const percent = progressPercent(panel);
  const files = result?.files ?? [];
  return (
    <section className="panel modpack-panel">
      <div className="panel-heading">
        <h2>Account</h2>
        <span>{user?.displayName}</span>
      </div>
      <MinecraftIdentity user={user} panel={panel} />
      {nowPlaying}
      <div className={`install-status install-status-${status}`}>
        <div className="install-status-heading">
          {/* Live regions are in the page from the start: a screen reader hears the label and
              the current file change without going to look. A new label is a new element (its
              key): the engine tells assistive technology of added elements, not of a text
              changed in place. */}
          <div role="status" aria-live="polite">
            <span className="eyebrow">Install Status</span>
            <strong key={status}>{STATUS_LABELS[status]}</strong>
          </div>
          <span className="install-count">{countText(panel)}</span>
        </div>
        <div
          className="progress-track"
          role="progressbar"
          aria-label="Quenrik install progress"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={percent}
        >
          <div className="progress-fill" style={{ width: `${percent}%` }} />
        </div>
        <div className="install-status-detail">
          <span className="install-detail-text" title={detailText(panel)}>
            {detailText(panel)}
          </span>
          {progress?.totalBytes ? <span className="install-bytes">{bytesText(progress)}</span> : null}
        </div>
        <p className="install-current-file" role="status" aria-live="polite" title={progress?.currentFile || undefined}>
          {progress?.currentFile || null}
        </p>
      </div>
      <div className="patch-actions">
        <BusyButton busy={installing || verifying} onClick={panel.repair}>
          {installing ? 'Installing...' : 'Install / Repair Quenrik'}
        </BusyButton>
        <BusyButton className="secondary" busy={verifying || installing} onClick={panel.verify}>
          {verifying ? 'Checking...' : 'Verify'}
        </BusyButton>
        <BusyButton
          className="secondary"
          busy={opening || installing}
          disabled={result?.ready !== true}
          onClick={panel.openLauncher}
        >
          {opening ? 'Opening...' : 'Open Minecraft Launcher'}
        </BusyButton>
      </div>
      {error ? (
        <p className="error" role="alert">
          {error}
        </p>
      ) : null}
      {result ? (
        <div className="patch-summary">
          <div className="patch-summary-heading">
            <strong>{result.ready ? 'Ready' : 'Needs files'}</strong>
            <span>
              {result.okFiles}/{result.totalFiles} files verified
            </span>
          </div>
          <p className="patch-install-dir" title={result.installDir}>
            {result.installDir}
          </p>
          <div className="patch-counts">
            <span>{result.missingFiles} missing</span>
            <span>{result.changedFiles} changed</span>
            <span>{result.invalidManifestFiles} manifest issues</span>
          </div>
        </div>
      ) : null}
      {files.length > 0 ? (
        <div className="file-list">
          {files.slice(0, FILE_ROWS).map((file, i) => {
            const [label, tone] = Object.hasOwn(FILE_STATUS, file.status) ? FILE_STATUS[file.status] : [file.status, ''];
            return (
              <div className="file-row" key={`${i}-${file.path}`}>
                <span className="file-path" title={file.path}>
                  {file.path}
                </span>
                <span className={`status ${tone}`.trim()}>{label}</span>
              </div>
            );
          })}
        </div>
      ) : null}
    </section>
  );
}
