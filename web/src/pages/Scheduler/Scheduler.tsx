import { PagePlaceholder } from '../../components/PagePlaceholder';

export default function Scheduler() {
  return <PagePlaceholder title="Scheduler" subtitle="Saved schedules" />;
}
