// A server's disks, each with its usage.
import { Card, Meter } from '../../../components/ui';
import { Table } from '../../../components/Table';
import { finite, type Metrics } from '../model';
import { gbText, pctText } from '../metrics';

export function DisksCard({ metrics }: { metrics: Metrics }) {
  return (
    <Card title="Disks" collapsible collapseId="server-disks">
      <Table
        rows={metrics.disks}
        rowKey={(d, i) => `${i}:${d.mount}`}
        columns={[
          { head: 'Mount', className: 'mono', cell: (d) => d.mount },
          { head: 'Used', cell: (d) => `${gbText(d.usedGb)} GB` },
          { head: 'Total', cell: (d) => `${gbText(d.totalGb)} GB` },
          {
            head: 'Usage',
            cell: (d) => (
              <div className="disk-usage">
                <Meter pct={finite(d.pct) ? d.pct : 0} label={pctText(d.pct)} />
                <span>{pctText(d.pct)}</span>
              </div>
            ),
          },
        ]}
      />
    </Card>
  );
}
