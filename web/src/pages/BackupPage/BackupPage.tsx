import { PagePlaceholder } from '../../components/PagePlaceholder';

export default function BackupPage() {
  return <PagePlaceholder title="Backup & Transfer" subtitle="Encrypted bundles and Google Drive" />;
}
