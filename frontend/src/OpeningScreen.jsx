// Shown while a session is being opened. The error and "Back to login" appear only when the
// start failed.
export default function OpeningScreen({ error = null, onBack }) {
  return (
    <main className="loading brand-loading">
      <div className="loading-scene">
        <img src="/images/play-veskor-hero.png" alt="" />
        <div className="loading-orb">PV</div>
      </div>
      <div className="loading-copy">
        <span className="eyebrow">Play Veskor Launcher</span>
        <h1>Opening the gateway</h1>
        <div className="loading-bar">
          <span />
        </div>
        {error ? (
          <>
            <p className="error" role="alert">
              {error}
            </p>
            <button type="button" onClick={onBack}>
              Back to login
            </button>
          </>
        ) : null}
      </div>
    </main>
  );
}
