// The Proxmox card: every connected instance with its actions, and "Add Proxmox".
import { pveInstances, type Integration } from '../logic';
import { IconRack, IntegrationCard, StatusPill } from '../shared';

export interface PveCardProps {
  list: readonly Integration[];
  onDiscover: (r: Integration) => void;
  onOpenInServers: (id: string) => void;
  onConnect: (r: Integration | null) => void;
  onDisconnect: (r: Integration) => void;
}

export function PveCard({ list, onDiscover, onOpenInServers, onConnect, onDisconnect }: PveCardProps) {
  return (
    <IntegrationCard kind="pve" icon={<IconRack />} text="Connect your Proxmox infrastructure to discover guests and manage imported servers.">
      <ul className="pve-rows">
        {pveInstances(list).map((r) => (
          <li key={r.id} className="pve-row">
            <div className="pve-row-name">
              <span>{r.name}</span>
              <span className="mono note">{r.config.host || r.detail}</span>
            </div>
            <StatusPill status={r.status} />
            <div className="pve-row-actions">
              <button type="button" className="btn btn-small" onClick={() => onDiscover(r)}>
                Discover
              </button>
              <button type="button" className="btn btn-small" onClick={() => onOpenInServers(r.id)}>
                Open in Servers
              </button>
              <button type="button" className="btn btn-small" onClick={() => onConnect(r)}>
                Reconnect
              </button>
              <button type="button" className="btn btn-small" onClick={() => onDisconnect(r)}>
                Disconnect
              </button>
            </div>
          </li>
        ))}
      </ul>
      <button type="button" className="btn btn-small" onClick={() => onConnect(null)}>
        Add Proxmox
      </button>
    </IntegrationCard>
  );
}
