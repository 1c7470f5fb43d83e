// The dashboard: home, modpack and second-world views with news, the account card, the pack
// panel, music and the update banner.
export default function Dashboard({ home }) {
  return (
    <main className="dashboard">
      <h1>Welcome back, {home?.user?.displayName}</h1>
    </main>
  );
}
