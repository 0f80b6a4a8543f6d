import { PagePlaceholder } from '../../components/PagePlaceholder';

export default function Servers() {
  return <PagePlaceholder title="Servers" subtitle="Server fleet overview" />;
}
