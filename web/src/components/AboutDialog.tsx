import logo from '../assets/logo.png';
import { PRODUCT, VERSION } from '../shell/version';
import { Modal } from './Modal';
import { useOverlay } from './overlays';

export function AboutDialog({ onClose }: { onClose: () => void }) {
  useOverlay(true);
  return (
    <Modal title="About" onClose={onClose}>
      <div className="about">
        <img src={logo} alt="" width={88} height={88} />
        <div className="about-name">{PRODUCT}</div>
        <div className="about-tag">Local-first server &amp; ops quorvel</div>
        <div className="about-version">Version {VERSION}</div>
        {/* Say plainly what leaves the device: org sync, tickets and Drive backups all do. */}
        <p className="about-note">
          Your servers, credentials and preferences are kept on this device, with secrets in the system keychain. Data leaves it only for features you use: your organization’s details are
          synchronised with the maker’s service, support tickets you file are sent there, backups you choose go encrypted to your own Google Drive, and a team server shares with your members
          what you grant them.
        </p>
      </div>
    </Modal>
  );
}
