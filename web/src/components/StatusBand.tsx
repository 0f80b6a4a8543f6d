import { VERSION } from '../shell/version';

export function StatusBand() {
  return (
    <footer className="status-band">
      <span>Local workspace</span>
      <span>Version {VERSION}</span>
    </footer>
  );
}
