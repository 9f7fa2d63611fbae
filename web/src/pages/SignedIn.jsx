// Signed-in layout: display zone, profile, side menu with the pending badge, header, password notice.
import { useCallback, useEffect, useRef, useState } from 'react';
import { Navigate, Outlet, useLocation, useNavigate } from 'react-router-dom';
import { Badge, Button, Layout, Menu, Modal, Space, Typography } from 'antd';
import {
  AlertOutlined,
  BarChartOutlined,
  DashboardOutlined,
  FileSearchOutlined,
  MessageOutlined,
  TeamOutlined,
  UserOutlined,
} from '@ant-design/icons';
import 'dayjs/locale/zh-cn';
import { dayjs, DEFAULT_ZONE } from '../lib/time';
import { get } from '../api/client';
import { PageSpinner } from '../components/PageSpinner';
import { PasswordDialog } from '../components/PasswordDialog';
import { AdminContext } from '../lib/admin';
import { ZoneContext } from '../lib/zone';
import { atLeastOperator, isSuperAdmin } from '../lib/roles';
import { PWD_NOTICE_KEY, getInfo, getToken, setInfo, signOut } from '../lib/storage';
import { TITLE } from '../lib/title';

dayjs.locale('zh-cn');

const { Sider, Header, Content } = Layout;

// A zone name the browser can use; anything else falls back to the default zone.
function usableZone(name) {
  if (typeof name !== 'string' || !name) return DEFAULT_ZONE;
  try {
    new Intl.DateTimeFormat('en-US', { timeZone: name });
    return name;
  } catch {
    return DEFAULT_ZONE;
  }
}

export async function loadPendingCount() {
  const [open, busy] = await Promise.all(
    ['open', 'in_progress'].map((status) => get('/feedbacks', { status, page: 1, page_size: 1 })),
  );
  const total = (d) => {
    const n = Number(d && d.total);
    if (!Number.isFinite(n)) throw new Error('no total');
    return n;
  };
  return total(open) + total(busy);
}

const MENU = [
  { key: '/dashboard', icon: <DashboardOutlined />, label: '数据看板', show: () => true },
  { key: '/gameplay', icon: <BarChartOutlined />, label: '玩法分析', show: () => true },
  { key: '/feedbacks', icon: <MessageOutlined />, label: '反馈管理', show: atLeastOperator },
  { key: '/admins', icon: <TeamOutlined />, label: '管理员管理', show: isSuperAdmin },
  { key: '/audit-logs', icon: <FileSearchOutlined />, label: '操作日志', show: isSuperAdmin },
  { key: '/alerts', icon: <AlertOutlined />, label: '告警记录', show: isSuperAdmin },
];

export default function SignedIn() {
  const token = getToken();
  if (!token) return <Navigate to="/login" replace />;
  return <SignedInLayout token={token} />;
}

function SignedInLayout({ token }) {
  const navigate = useNavigate();
  const location = useLocation();
  const [zone, setZone] = useState(null);
  const [info, setInfoState] = useState(getInfo);
  const [collapsed, setCollapsed] = useState(false);
  const [pwdOpen, setPwdOpen] = useState(false);
  const [noticeOpen, setNoticeOpen] = useState(false);
  const [pending, setPending] = useState(0);
  const pendingRef = useRef(0);

  const logout = useCallback(() => {
    signOut();
    navigate('/login', { replace: true });
  }, [navigate]);

  useEffect(() => {
    let live = true;
    get('/sys-config')
      .then((d) => live && setZone(usableZone(d && d.timezone)))
      .catch(() => live && setZone(DEFAULT_ZONE));
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    const stored = getInfo();
    if (stored.role !== undefined && stored.has_password !== undefined) return;
    let live = true;
    get('/auth/profile')
      .then((profile) => {
        if (!live) return;
        if (!profile || typeof profile !== 'object') throw new Error('no profile');
        const merged = { ...getInfo(), ...profile };
        setInfo(merged);
        setInfoState(merged);
      })
      .catch(() => live && logout());
    return () => {
      live = false;
    };
  }, [logout]);

  // The password notice, at most once per token.
  useEffect(() => {
    if (info.has_password === false && localStorage.getItem(PWD_NOTICE_KEY) !== token) {
      localStorage.setItem(PWD_NOTICE_KEY, token);
      setNoticeOpen(true);
    }
  }, [info.has_password, token]);

  const showBadge = atLeastOperator(info.role);
  const refreshPending = useCallback(() => {
    loadPendingCount()
      .then((n) => {
        pendingRef.current = n;
        setPending(n);
      })
      .catch(() => setPending(pendingRef.current));
  }, []);
  useEffect(() => {
    if (showBadge) refreshPending();
  }, [showBadge, location.pathname, refreshPending]);
  useEffect(() => {
    if (!showBadge) return undefined;
    const t = setInterval(refreshPending, 60000);
    return () => clearInterval(t);
  }, [showBadge, refreshPending]);

  if (!zone) return <PageSpinner />;

  const badged = (m) => m.key === '/feedbacks' && showBadge && pending > 0;
  const items = MENU.filter((m) => m.show(info.role)).map((m) => ({
    key: m.key,
    // On the collapsed rail only the icon shows: the count goes on it.
    icon:
      collapsed && badged(m) ? (
        <span className="anticon" data-testid="pending-badge" style={{ lineHeight: 1 }}>
          <Badge count={pending} overflowCount={99} size="small" offset={[6, 8]} style={{ boxShadow: 'none' }}>
            <MessageOutlined style={{ color: 'inherit' }} />
          </Badge>
        </span>
      ) : (
        m.icon
      ),
    label:
      m.key === '/feedbacks' ? (
        <span>
          {m.label}
          {!collapsed && badged(m) && (
            <span data-testid="pending-badge" style={{ marginLeft: 8 }}>
              <Badge count={pending} overflowCount={99} size="small" style={{ boxShadow: 'none' }} />
            </span>
          )}
        </span>
      ) : (
        m.label
      ),
  }));
  const selected = MENU.find((m) => location.pathname.startsWith(m.key))?.key ?? '/dashboard';
  const who = info.name || info.phone || '管理员';

  return (
    <ZoneContext.Provider value={zone}>
      <AdminContext.Provider value={info}>
        <Layout style={{ minHeight: '100vh' }}>
          <Sider
            theme="dark"
            breakpoint="lg"
            collapsedWidth={80}
            collapsed={collapsed}
            onBreakpoint={setCollapsed}
            trigger={null}
          >
            <div
              onClick={() => navigate('/dashboard')}
              style={{
                height: 64,
                lineHeight: '64px',
                color: '#fff',
                fontSize: collapsed ? 16 : 18,
                fontWeight: 600,
                textAlign: 'center',
                cursor: 'pointer',
                whiteSpace: 'nowrap',
                overflow: 'hidden',
              }}
            >
              {collapsed ? TITLE.slice(0, 2) : TITLE}
            </div>
            <Menu
              theme="dark"
              mode="inline"
              selectedKeys={[selected]}
              items={items}
              onClick={({ key }) => navigate(key)}
            />
          </Sider>
          <Layout>
            <Header
              style={{
                background: '#fff',
                padding: '0 24px',
                display: 'flex',
                justifyContent: 'flex-end',
                alignItems: 'center',
              }}
            >
              <Space size="middle">
                <Typography.Text>
                  <UserOutlined style={{ marginRight: 6 }} />
                  {who}
                </Typography.Text>
                <Button onClick={() => setPwdOpen(true)}>设置密码</Button>
                <Button onClick={logout}>退出登录</Button>
              </Space>
            </Header>
            <Content style={{ margin: 24, minWidth: 0 }}>
              <Outlet />
            </Content>
          </Layout>
        </Layout>
        <Modal
          title="建议立即设置登录密码"
          open={noticeOpen}
          onCancel={() => setNoticeOpen(false)}
          onOk={() => {
            setNoticeOpen(false);
            setPwdOpen(true);
          }}
          okText="立即设置"
          cancelText="稍后再说"
        >
          您还未设置登录密码，将无法登录后台（本系统仅支持密码登录）。
        </Modal>
        <PasswordDialog
          open={pwdOpen}
          onClose={() => setPwdOpen(false)}
          onDone={() => {
            setPwdOpen(false);
            const next = { ...getInfo(), has_password: true };
            setInfo(next);
            setInfoState(next);
          }}
        />
      </AdminContext.Provider>
    </ZoneContext.Provider>
  );
}
