import { PagePlaceholder } from '../../components/PagePlaceholder';

export default function Logs() {
  return <PagePlaceholder title="Logs" subtitle="Local events" />;
}
