import { PagePlaceholder } from '../../components/PagePlaceholder';

export default function Integrations() {
  return <PagePlaceholder title="Integrations" subtitle="Configured integrations" />;
}
