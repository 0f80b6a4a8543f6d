import { PagePlaceholder } from '../../components/PagePlaceholder';

export default function Team() {
  return <PagePlaceholder title="SSH Server & Teams" subtitle="Team host, members and access" />;
}
