import { PagePlaceholder } from '../../components/PagePlaceholder';

export default function Authentications() {
  return <PagePlaceholder title="Authentications" subtitle="Credentials in the local vault" />;
}
