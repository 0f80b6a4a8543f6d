import { PagePlaceholder } from '../../components/PagePlaceholder';

export default function Organization() {
  return <PagePlaceholder title="Organization" subtitle="Your organization's profile" />;
}
