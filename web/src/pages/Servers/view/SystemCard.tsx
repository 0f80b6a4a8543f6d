// What a server reports about itself.
import { Card } from '../../../components/ui';
import { uptimeText } from '../../../components/format';
import { finite, osLabel, sourceLabel, type Metrics, type Server } from '../model';
import { FactRows } from '../Figures';

export function SystemCard({ server, metrics }: { server: Server; metrics?: Metrics }) {
  const infra = [server.cloudProvider, server.instanceType].filter((v): v is string => !!v).join(' · ');
  const rows: [string, string][] = [
    ['OS', osLabel(server.os)],
    ['Source', sourceLabel(server.source)],
    ...(infra ? ([['Infrastructure', infra]] as [string, string][]) : []),
    ['Group', server.group || '—'],
    ['Tags', server.tags.length ? server.tags.join(', ') : '—'],
    ['Uptime', metrics && finite(metrics.uptimeSec) ? uptimeText(metrics.uptimeSec) : '—'],
  ];
  return (
    <Card title="System" className="system-card">
      <FactRows rows={rows} />
    </Card>
  );
}
