import { PagePlaceholder } from '../../components/PagePlaceholder';

export default function Cloudflare() {
  return <PagePlaceholder title="Cloudflare" subtitle="DNS and domains" />;
}
